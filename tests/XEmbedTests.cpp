// JUCE's XEmbedComponent as the editor's web view uses it, with a plain X window of
// this test as the embedded client, on the real X server (Xvfb): the native window must
// follow what happens to the component's ancestors, not only to the component.

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <dlfcn.h>
#include <type_traits>

// After JUCE: Xlib's macros (None, Bool, ...) must not meet JUCE's headers.
#include <X11/Xlib.h>

namespace
{
    /** The few Xlib calls the test makes itself, on a connection of its own (the test
        program does not link libX11: JUCE loads it, and so does this).
    */
    class X11Client
    {
    public:
        X11Client()
        {
            library = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

            if (library == nullptr)
                return;

            const auto find = [this] (auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (::dlsym (library, name));
                return function != nullptr;
            };

            if (find (openDisplay, "XOpenDisplay") && find (closeDisplay, "XCloseDisplay") && find (createWindow, "XCreateSimpleWindow")
                && find (destroyWindow, "XDestroyWindow") && find (getAttributes, "XGetWindowAttributes")
                && find (translate, "XTranslateCoordinates") && find (sync, "XSync") && (display = openDisplay (nullptr)) != nullptr)
            {
                window = createWindow (display, DefaultRootWindow (display), 0, 0, 200, 100, 0, 0, 0xff0000);
                sync (display, False);
            }
        }

        ~X11Client()
        {
            if (display != nullptr)
            {
                if (window != 0)
                    destroyWindow (display, window);

                closeDisplay (display);
            }
        }

        bool isViewable()
        {
            XWindowAttributes attributes {};
            sync (display, False);
            return getAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
        }

        juce::Point<int> positionOnScreen()
        {
            int x = 0, y = 0;
            ::Window child = 0;
            sync (display, False);
            translate (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
            return { x, y };
        }

        ::Window window = 0;

    private:
        void* library = nullptr;
        Display* display = nullptr;
        decltype (&XOpenDisplay) openDisplay = nullptr;
        decltype (&XCloseDisplay) closeDisplay = nullptr;
        decltype (&XCreateSimpleWindow) createWindow = nullptr;
        decltype (&XDestroyWindow) destroyWindow = nullptr;
        decltype (&XGetWindowAttributes) getAttributes = nullptr;
        decltype (&XTranslateCoordinates) translate = nullptr;
        decltype (&XSync) sync = nullptr;
    };
} // namespace

TEST (XEmbed, TheNativeWindowFollowsItsAncestorsMovesAndVisibility)
{
    X11Client client;
    ASSERT_NE (client.window, 0u) << "no X server or libX11";

    juce::DocumentWindow window ("xembed", juce::Colours::black, 0);
    juce::Component content, holder;
    content.setSize (400, 300);
    content.addAndMakeVisible (holder);
    holder.setBounds (0, 0, 400, 300);

    juce::XEmbedComponent embedded (client.window, false, false);
    holder.addAndMakeVisible (embedded);
    embedded.setBounds (0, 0, 200, 100);

    window.setContentNonOwned (&content, true);
    window.setTopLeftPosition (100, 100);
    window.setVisible (true);

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return client.isViewable(); }, 5000)) << "the client never showed";
    TestEnvironment::pump (200);
    const auto before = client.positionOnScreen();

    // An ancestor moves (as a window putting a bar above its content does); the
    // embedded component does not move within it, but its native window must.
    holder.setTopLeftPosition (0, 30);
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return client.positionOnScreen() == before + juce::Point<int> (0, 30); }, 3000))
        << "the native window stayed at " << client.positionOnScreen().toString() << ", expected " << (before + juce::Point<int> (0, 30)).toString();

    // An ancestor is hidden (as when a message replaces the page): off the screen with it.
    holder.setVisible (false);
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return ! client.isViewable(); }, 3000)) << "still on screen";

    holder.setVisible (true);
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return client.isViewable(); }, 3000)) << "not shown again";
    EXPECT_EQ (client.positionOnScreen(), before + juce::Point<int> (0, 30));

    window.clearContentComponent();
    window.setVisible (false);
    TestEnvironment::pump (100);
}
