// Types for what loomwave-native.js uses of JUCE's JavaScript library (juce_gui_extra/native/javascript/index.js).
// The library itself is served next to the module at run time.

/**
 * A function that invokes the native function of that name registered with
 * WebBrowserComponent::Options::withNativeFunction; its promise resolves with the answer.
 */
export function getNativeFunction (name: string): (...args: unknown[]) => Promise<unknown>;

declare global
{
    interface Window
    {
        /** Set up by the plug-in's web view before the page's scripts run (a placeholder elsewhere). */
        __JUCE__?: {
            initialisationData?: {
                /** The names of the native functions the plug-in offers. */
                __juce__functions?: string[];
            };
        };
    }
}
