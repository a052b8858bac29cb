// The Loomwave plug-in's native functions for the page shown in its editor, as
// typed async calls over JUCE's JavaScript library (serve JUCE's index.js and
// check_native_interop.js in a folder "juce" next to this module). The argument
// and answer types are in loomwave-native.d.ts.

import { getNativeFunction } from "./juce/index.js";

/** @typedef {typeof import ("./loomwave-native.js")} Api */

/** @type {Api["nativeFunctionNames"]} */
export const nativeFunctionNames = Object.freeze ([
    "setDragResults", "setStripVisible", "getDawBpm", "getBuildVersion", "downloadAndCache",
    "dragFile", "downloadFile", "startListening", "stopListening", "getRecordingLevel",
    "loadCapturedFile", "getRecordedAudioFile", "getSavedCredentials", "getAuthState",
    "loginWithSavedCredentials", "clearSavedCredentials", "saveWorkspaceState", "getWorkspaceState",
    "listCacheFiles", "deleteCacheFile", "getNativeCapabilities", "trashCacheFiles", "restoreTrash",
    "purgeTrash", "getDiskFreeBytes",
]);

/** @type {Api["isInsidePlugin"]} */
export function isInsidePlugin ()
{
    const offered = window.__JUCE__?.initialisationData?.__juce__functions;
    return Array.isArray (offered) && nativeFunctionNames.every (name => offered.includes (name));
}

/**
 * Calls one native function. Outside the plug-in nothing would ever answer, so
 * the call is rejected at once instead. Optional arguments left out at the end
 * are not sent, so the native side applies its own defaults.
 *
 * @param {import ("./loomwave-native.js").NativeFunctionName} name
 * @param {unknown[]} args
 * @returns {Promise<any>}
 */
async function call (name, ...args)
{
    if (! isInsidePlugin ())
        throw new Error (`${name}: this page is not running inside the Loomwave plug-in`);

    while (args.length > 0 && args[args.length - 1] === undefined)
        args.pop ();

    return getNativeFunction (name) (...args);
}

/** @type {Api["setDragResults"]} */
export async function setDragResults (items) { return call ("setDragResults", items); }

/** @type {Api["setStripVisible"]} */
export async function setStripVisible (visible) { return call ("setStripVisible", visible); }

/** @type {Api["getDawBpm"]} */
export async function getDawBpm () { return call ("getDawBpm"); }

/** @type {Api["getBuildVersion"]} */
export async function getBuildVersion () { return call ("getBuildVersion"); }

/** @type {Api["downloadAndCache"]} */
export async function downloadAndCache (url, fileName) { return call ("downloadAndCache", url, fileName); }

/** @type {Api["dragFile"]} */
export async function dragFile (path) { return call ("dragFile", path); }

/** @type {Api["downloadFile"]} */
export async function downloadFile (path, suggestedName) { return call ("downloadFile", path, suggestedName); }

/** @type {Api["startListening"]} */
export async function startListening () { return call ("startListening"); }

/** @type {Api["stopListening"]} */
export async function stopListening () { return call ("stopListening"); }

/** @type {Api["getRecordingLevel"]} */
export async function getRecordingLevel () { return call ("getRecordingLevel"); }

/** @type {Api["loadCapturedFile"]} */
export async function loadCapturedFile (fileName) { return call ("loadCapturedFile", fileName); }

/** @type {Api["getRecordedAudioFile"]} */
export async function getRecordedAudioFile () { return call ("getRecordedAudioFile"); }

/** @type {Api["getSavedCredentials"]} */
export async function getSavedCredentials () { return call ("getSavedCredentials"); }

/** @type {Api["getAuthState"]} */
export async function getAuthState () { return call ("getAuthState"); }

/** @type {Api["loginWithSavedCredentials"]} */
export async function loginWithSavedCredentials () { return call ("loginWithSavedCredentials"); }

/** @type {Api["clearSavedCredentials"]} */
export async function clearSavedCredentials () { return call ("clearSavedCredentials"); }

/** @type {Api["saveWorkspaceState"]} */
export async function saveWorkspaceState (state) { return call ("saveWorkspaceState", state); }

/** @type {Api["getWorkspaceState"]} */
export async function getWorkspaceState () { return call ("getWorkspaceState"); }

/** @type {Api["listCacheFiles"]} */
export async function listCacheFiles () { return call ("listCacheFiles"); }

/** @type {Api["deleteCacheFile"]} */
export async function deleteCacheFile (fileName) { return call ("deleteCacheFile", fileName); }

/** @type {Api["getNativeCapabilities"]} */
export async function getNativeCapabilities () { return call ("getNativeCapabilities"); }

/** @type {Api["trashCacheFiles"]} */
export async function trashCacheFiles (fileNames) { return call ("trashCacheFiles", fileNames); }

/** @type {Api["restoreTrash"]} */
export async function restoreTrash (token) { return call ("restoreTrash", token); }

/** @type {Api["purgeTrash"]} */
export async function purgeTrash (token) { return call ("purgeTrash", token); }

/** @type {Api["getDiskFreeBytes"]} */
export async function getDiskFreeBytes () { return call ("getDiskFreeBytes"); }
