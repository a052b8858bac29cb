// Types of loomwave-native.js: the Loomwave plug-in's 25 native functions as
// typed async calls for the page shown in the plug-in's editor.
//
// Every call answers once. Failures are answers, not exceptions: false,
// null, -1 or an object that says so. A promise is rejected only when the page
// is not running inside the plug-in (see isInsidePlugin).

/** The names of the native functions, in the plug-in's registration order. */
export const nativeFunctionNames: readonly [
    "setDragResults", "setStripVisible", "getDawBpm", "getBuildVersion", "downloadAndCache",
    "dragFile", "downloadFile", "startListening", "stopListening", "getRecordingLevel",
    "loadCapturedFile", "getRecordedAudioFile", "getSavedCredentials", "getAuthState",
    "loginWithSavedCredentials", "clearSavedCredentials", "saveWorkspaceState", "getWorkspaceState",
    "listCacheFiles", "deleteCacheFile", "getNativeCapabilities", "trashCacheFiles", "restoreTrash",
    "purgeTrash", "getDiskFreeBytes",
];

export type NativeFunctionName = (typeof nativeFunctionNames)[number];

/** A WAV file of the audio cache, with its whole content. */
export interface CapturedFile
{
    /** Full native path of the file. */
    path: string;
    /** File name inside the audio cache. */
    name: string;
    /** Size in bytes. */
    size: number;
    /** The whole file in standard base64 (RFC 4648, "=" padding, no line breaks). */
    base64: string;
}

/** One file of the audio cache. */
export interface CacheEntry
{
    /** File name with extension. */
    name: string;
    /** Size in bytes. */
    size: number;
    /** Last write, in milliseconds since 1970-01-01 UTC. */
    mtime: number;
}

/** The answer of trashCacheFiles. */
export interface TrashResult
{
    /** Names the batch in the trash; empty when nothing moved. */
    token: string;
    /** The names moved into the trash, in the order they were given. */
    moved: string[];
}

/** The plug-in's sign-in state. */
export interface AuthState
{
    /** The plug-in holds a service session. */
    loggedIn: boolean;
    /** The user name the service gave at the last successful sign-in; "" if none. */
    username: string;
}

/** The remembered account; the password itself never reaches the page. */
export interface SavedCredentials
{
    username: string;
    hasSavedPassword: true;
}

/** The answer of loginWithSavedCredentials, given before the sign-in has run. */
export type LoginStarted =
    | { success: true }
    | { success: false; error: "No saved credentials" };

export type NativeCapability = "manageLocalFiles" | "trash" | "diskFree";

/** True when the page runs inside the plug-in's editor and every native function is offered. */
export function isInsidePlugin (): boolean;

/** Tells the plug-in the page's current list of results; true while the editor exists. */
export function setDragResults (items: readonly unknown[]): Promise<boolean>;

/** Asks for the native result strip (there is none); true while the editor exists. */
export function setStripVisible (visible: boolean): Promise<boolean>;

/** The host tempo last seen, in beats per minute; 0 when none was seen. */
export function getDawBpm (): Promise<number>;

/** The plug-in version and build time, e.g. "174.0.0+Jun 29 2026 00:45:54". */
export function getBuildVersion (): Promise<string>;

/**
 * Downloads an audio file from an allowed HTTPS host into the audio cache under
 * fileName; answers the cached file's full path, or null when refused or failed.
 * A file already cached under that name is answered at once.
 */
export function downloadAndCache (url: string, fileName: string): Promise<string | null>;

/**
 * Starts an operating-system drag of a file from the audio cache or the
 * temporary folder; true when the drag was handed to the system.
 */
export function dragFile (path: string): Promise<boolean>;

/**
 * Asks the user where to save a copy of a file from the audio cache or the
 * temporary folder (proposing suggestedName, default "audio.mp3"); true when copied.
 */
export function downloadFile (path: string, suggestedName?: string): Promise<boolean>;

/** Arms a new capture of the plug-in's input; it starts with the first block with sound. */
export function startListening (): Promise<true>;

/** Ends the capture; the recording stays available. */
export function stopListening (): Promise<true>;

/** The peak level (1.0 = full scale) of the latest block while listening. */
export function getRecordingLevel (): Promise<number>;

/** Any file of the audio cache by name; null when refused or unreadable. */
export function loadCapturedFile (fileName: string): Promise<CapturedFile | null>;

/** Writes the recording as a new WAV file into the audio cache, named
    "Capture-YYYYMMDD-HHMMSS.wav" by the local time ("-2", "-3"... before ".wav" for a
    later one of the same second); null when nothing was recorded. */
export function getRecordedAudioFile (): Promise<CapturedFile | null>;

/** The remembered account, or null when there is no complete one. A password still in
    the system's credential store, not looked up yet, counts as saved; this first call
    is what lets the plug-in ask the store (which may ask the user to unlock it). */
export function getSavedCredentials (): Promise<SavedCredentials | null>;

export function getAuthState (): Promise<AuthState>;

/** Starts a sign-in with the remembered account; poll getAuthState for the outcome. When
    the password has to come from the system's credential store, the answer waits for it
    (a few seconds at most) and is "No saved credentials" when the store gives none. */
export function loginWithSavedCredentials (): Promise<LoginStarted>;

/** Forgets the remembered account (the current session stays). */
export function clearSavedCredentials (): Promise<true>;

/**
 * Keeps the page's workspace text in the host project. True for any string,
 * though a text above 262144 UTF-8 bytes is not stored.
 */
export function saveWorkspaceState (state: string): Promise<boolean>;

/** The workspace text kept in the host project; "" when none. */
export function getWorkspaceState (): Promise<string>;

export function listCacheFiles (): Promise<CacheEntry[]>;

/** Deletes one file of the audio cache; false when refused, missing or still downloading. */
export function deleteCacheFile (fileName: string): Promise<boolean>;

export function getNativeCapabilities (): Promise<NativeCapability[]>;

/** Moves files of the audio cache into the trash as one batch. */
export function trashCacheFiles (fileNames: readonly string[]): Promise<TrashResult>;

/** Moves a trashed batch back; true when at least one file came back. */
export function restoreTrash (token: string): Promise<boolean>;

/**
 * Deletes a trashed batch, or without a token every trashed file last written
 * ten minutes ago or earlier; answers the number of files deleted.
 */
export function purgeTrash (token?: string): Promise<number>;

/** Free bytes on the audio cache's volume; -1 on error. */
export function getDiskFreeBytes (): Promise<number>;
