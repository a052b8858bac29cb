// Loomwave Beta workbench: the panels of the page, written on loomwave-native.js,
// and the check run that calls every native function once.

import * as native from "../../web/loomwave-native.js";

/** @typedef {import ("../../web/loomwave-native.js").CacheEntry} CacheEntry */
/** @typedef {import ("../../web/loomwave-native.js").CapturedFile} CapturedFile */
/** @typedef {import ("../../web/loomwave-native.js").NativeFunctionName} NativeFunctionName */
/** @typedef {{ mode: "check" | "interactive", faultRound: boolean, account: string, taskId: string, media: string[] }} BenchConfig */

const inside = native.isInsidePlugin ();
const projectId = new URLSearchParams (location.search).get ("projectId") ?? "";
const callTimeoutMs = 20000;
const signInWaitMs = 15000;
const levelPollMs = 100;
const captureLimitMs = 61000;
const workspaceSaveDelayMs = 600;
const taskPollMs = 2000;
const logLimit = 500;

//==============================================================================
// Page helpers

/**
 * @template {HTMLElement} T
 * @param {string} id
 * @param {new () => T} type
 * @returns {T}
 */
function element (id, type)
{
    const found = document.getElementById (id);

    if (! (found instanceof type))
        throw new Error (`The page has no ${type.name} #${id}`);

    return found;
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string} [text]
 * @param {string} [className]
 * @returns {HTMLElementTagNameMap[K]}
 */
function make (tag, text = "", className = "")
{
    const created = document.createElement (tag);
    created.textContent = text;
    created.className = className;
    return created;
}

/**
 * A button for an action that calls the plug-in.
 *
 * @param {string} text
 * @param {() => unknown} action
 */
function makeButton (text, action)
{
    const button = make ("button", text);
    button.type = "button";
    button.disabled = ! inside;
    button.addEventListener ("click", () => action ());
    return button;
}

/** @param {number} ms */
function sleep (ms)
{
    return new Promise (resolve => setTimeout (resolve, ms));
}

/** @param {Date} time */
function clockTime (time)
{
    const pad = (/** @type {number} */ n, /** @type {number} */ width = 2) => String (n).padStart (width, "0");
    return `${pad (time.getHours ())}:${pad (time.getMinutes ())}:${pad (time.getSeconds ())}.${pad (time.getMilliseconds (), 3)}`;
}

/** @param {number} bytes */
function formatBytes (bytes)
{
    const units = ["bytes", "kB", "MB", "GB", "TB"];
    let value = bytes;
    let unit = 0;

    while (value >= 1000 && unit < units.length - 1)
    {
        value /= 1000;
        ++unit;
    }

    return unit === 0 ? `${value} bytes` : `${value.toFixed (1)} ${units[unit]}`;
}

/** @param {number} ms */
function formatAge (ms)
{
    const seconds = Math.max (0, Math.round (ms / 1000));

    if (seconds < 60)   return `${seconds} s ago`;
    if (seconds < 3600) return `${Math.round (seconds / 60)} min ago`;
    if (seconds < 86400) return `${Math.round (seconds / 3600)} h ago`;
    return `${Math.round (seconds / 86400)} days ago`;
}

/** JSON of an answer for the log, with the base64 content and other long texts shortened. */
function describe (/** @type {unknown} */ value)
{
    if (value instanceof Error)
        return `rejected: ${value.message}`;

    if (value === undefined)
        return "undefined";

    return JSON.stringify (value, (key, item) =>
    {
        if (typeof item !== "string")
            return item;

        if (key === "base64")
            return `<${item.length} base64 characters>`;

        return item.length > 120 ? `${item.slice (0, 100)}… (${item.length} characters)` : item;
    });
}

//==============================================================================
// The log of native calls

const logList = element ("log", HTMLOListElement);
/** @type {{ name: string, answer: string, count: number, item: HTMLLIElement } | null} */
let lastLogEntry = null;

/**
 * Appends an answer to the log. An answer that repeats the one before it, and
 * the level meter's stream of levels, update the last line and its count instead.
 *
 * @param {string} name
 * @param {unknown} answer
 */
function logAnswer (name, answer)
{
    const text = describe (answer);
    const line = `${clockTime (new Date ())} ${name} → ${text}`;
    const follow = logList.scrollTop + logList.clientHeight >= logList.scrollHeight - 4;

    if (lastLogEntry !== null && lastLogEntry.item.isConnected && lastLogEntry.name === name
        && (lastLogEntry.answer === text || name === native.getRecordingLevel.name))
    {
        lastLogEntry.count += 1;
        lastLogEntry.answer = text;
        lastLogEntry.item.textContent = `${line}  (×${lastLogEntry.count})`;
    }
    else
    {
        const item = make ("li", line);
        logList.append (item);
        lastLogEntry = { name, answer: text, count: 1, item };

        while (logList.childElementCount > logLimit)
            logList.firstElementChild?.remove ();
    }

    lastLogEntry.item.classList.toggle ("failed", answer instanceof Error);

    if (follow)
        logList.scrollTop = logList.scrollHeight;
}

element ("log-clear", HTMLButtonElement).addEventListener ("click", () =>
{
    logList.replaceChildren ();
    lastLogEntry = null;
});

/**
 * Calls a native function of loomwave-native.js and logs its answer as it arrives.
 *
 * @template {(...args: any[]) => Promise<any>} F
 * @param {F} fn
 * @param {Parameters<F>} args
 * @returns {Promise<Awaited<ReturnType<F>>>}
 */
async function call (fn, ...args)
{
    try
    {
        const answer = await fn (...args);
        logAnswer (fn.name, answer);
        return answer;
    }
    catch (error)
    {
        logAnswer (fn.name, error instanceof Error ? error : new Error (String (error)));
        throw error;
    }
}

/**
 * A native call that counts as unanswered after the time limit.
 *
 * @template {(...args: any[]) => Promise<any>} F
 * @param {F} fn
 * @param {Parameters<F>} args
 * @returns {Promise<Awaited<ReturnType<F>>>}
 */
function ask (fn, ...args)
{
    return askWithin (callTimeoutMs, fn, ...args);
}

/**
 * ask() with a time limit of its own.
 *
 * @template {(...args: any[]) => Promise<any>} F
 * @param {number} limitMs
 * @param {F} fn
 * @param {Parameters<F>} args
 * @returns {Promise<Awaited<ReturnType<F>>>}
 */
function askWithin (limitMs, fn, ...args)
{
    return Promise.race ([call (fn, ...args),
                          sleep (limitMs).then (() => { throw new Error (`no answer in ${limitMs / 1000} s`); })]);
}

/** Runs an action of a button, leaving failures to the log. */
function quietly (/** @type {Promise<unknown>} */ promise)
{
    promise.catch (() => {});
}

//==============================================================================
// Stand-in service

/**
 * @param {string} path
 * @param {unknown} [body]
 */
async function bench (path, body)
{
    const response = await fetch (path, {
        method: body === undefined ? "GET" : "POST",
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify (body),
        signal: AbortSignal.timeout (5000),
    });

    if (! response.ok)
        throw new Error (`${path} answered ${response.status}`);

    return response.json ();
}

const faultButtons = /** @type {HTMLButtonElement[]} */ ([...document.querySelectorAll ("[data-fault]")]);

/** @param {string} mode */
function showFaultMode (mode)
{
    for (const button of faultButtons)
        button.classList.toggle ("active", button.dataset.fault === mode);
}

for (const button of faultButtons)
{
    button.addEventListener ("click", async () =>
    {
        const answer = await bench ("/bench/faults", { mode: button.dataset.fault });
        showFaultMode (answer.mode);
    });
}

//==============================================================================
// Sign-in

const savedAccount = element ("saved-account", HTMLElement);
const authState = element ("auth-state", HTMLElement);
const signInStatus = element ("sign-in-status", HTMLElement);

async function refreshAccount ()
{
    const saved = await call (native.getSavedCredentials);
    savedAccount.textContent = saved === null ? "none" : `${saved.username} (password saved)`;

    const auth = await call (native.getAuthState);
    authState.textContent = auth.loggedIn ? `signed in as ${auth.username}` : "signed out";
}

/** Polls the sign-in state until it reports a session or the wait is over. */
async function waitForSession ()
{
    const deadline = Date.now () + signInWaitMs;

    while (Date.now () < deadline)
    {
        const auth = await ask (native.getAuthState);

        if (auth.loggedIn)
            return auth;

        await sleep (500);
    }

    return null;
}

element ("sign-in", HTMLButtonElement).addEventListener ("click", async () =>
{
    signInStatus.textContent = "Signing in…";
    const started = await call (native.loginWithSavedCredentials);

    if (! started.success)
    {
        signInStatus.textContent = started.error;
        return;
    }

    const auth = await waitForSession ();
    signInStatus.textContent = auth !== null
        ? `Signed in as ${auth.username}.`
        : `Still signed out after ${signInWaitMs / 1000} s (wrong password or a failing service).`;
    await refreshAccount ();
});

element ("forget-account", HTMLButtonElement).addEventListener ("click", async () =>
{
    await call (native.clearSavedCredentials);
    signInStatus.textContent = "The saved account is forgotten; the current session stays.";
    await refreshAccount ();
});

element ("auth-refresh", HTMLButtonElement).addEventListener ("click", () => quietly (refreshAccount ()));

//==============================================================================
// Capture, player and waveform

const levelMeter = element ("level", HTMLMeterElement);
const levelText = element ("level-text", HTMLElement);
const waveform = element ("waveform", HTMLCanvasElement);
const player = element ("player", HTMLAudioElement);
const playerCaption = element ("player-caption", HTMLElement);
let meterRunning = false;

/** @param {number} level */
function showLevel (level)
{
    levelMeter.value = Math.min (1, level);
    levelText.textContent = level > 0 ? `${(20 * Math.log10 (level)).toFixed (1)} dBFS` : "–∞ dBFS";
}

async function runLevelMeter ()
{
    const deadline = Date.now () + captureLimitMs;
    meterRunning = true;

    while (meterRunning && Date.now () < deadline)
    {
        showLevel (await call (native.getRecordingLevel));
        await sleep (levelPollMs);
    }

    meterRunning = false;
}

element ("capture-start", HTMLButtonElement).addEventListener ("click", async () =>
{
    await call (native.startListening);

    if (! meterRunning)
        quietly (runLevelMeter ());
});

element ("capture-stop", HTMLButtonElement).addEventListener ("click", async () =>
{
    meterRunning = false;
    await call (native.stopListening);
    showLevel (await call (native.getRecordingLevel));
});

element ("capture-get", HTMLButtonElement).addEventListener ("click", async () =>
{
    const file = await call (native.getRecordedAudioFile);

    if (file === null)
    {
        playerCaption.textContent = "Nothing recorded yet (capture starts with the first block with sound).";
        return;
    }

    showInPlayer (file);
    await refreshCache ();
});

/** @param {string} text */
function decodeBase64 (text)
{
    const binary = atob (text);
    const bytes = new Uint8Array (binary.length);

    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt (i);

    return bytes;
}

/**
 * The 16-bit PCM data of a WAV file, or null for any other content.
 *
 * @param {Uint8Array} bytes
 * @returns {{ view: DataView, channels: number, frames: number } | null}
 */
function pcm16 (bytes)
{
    const view = new DataView (bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const tag = (/** @type {number} */ offset) => String.fromCharCode (...bytes.subarray (offset, offset + 4));

    if (bytes.length < 12 || tag (0) !== "RIFF" || tag (8) !== "WAVE")
        return null;

    let channels = 0;

    for (let offset = 12; offset + 8 <= bytes.length;)
    {
        const size = view.getUint32 (offset + 4, true);
        const body = offset + 8;

        if (tag (offset) === "fmt " && body + 16 <= bytes.length)
        {
            const format = view.getUint16 (body, true);
            const bits = view.getUint16 (body + 14, true);
            channels = (format === 1 || format === 0xfffe) && bits === 16 ? view.getUint16 (body + 2, true) : 0;
        }
        else if (tag (offset) === "data" && channels > 0)
        {
            const length = Math.min (size, bytes.length - body);
            return {
                view: new DataView (bytes.buffer, bytes.byteOffset + body, length),
                channels,
                frames: Math.floor (length / (2 * channels)),
            };
        }

        offset = body + size + (size % 2);
    }

    return null;
}

/** Draws the peaks of the first channel, one column per pixel. */
function drawWaveform (/** @type {Uint8Array} */ bytes)
{
    const scale = window.devicePixelRatio || 1;
    waveform.width = Math.max (1, Math.round (waveform.clientWidth * scale));
    waveform.height = Math.round (96 * scale);

    const context = waveform.getContext ("2d");

    if (context === null)
        return;

    const { width, height } = waveform;
    const style = getComputedStyle (waveform);
    context.clearRect (0, 0, width, height);
    context.fillStyle = style.color;

    const pcm = pcm16 (bytes);

    if (pcm === null || pcm.frames === 0)
    {
        context.font = `${12 * scale}px sans-serif`;
        context.fillText (pcm === null ? "Not 16-bit PCM WAV" : "Empty recording", 8 * scale, height / 2);
        return;
    }

    const framesPerColumn = pcm.frames / width;
    const frameBytes = 2 * pcm.channels;

    for (let x = 0; x < width; ++x)
    {
        const first = Math.floor (x * framesPerColumn);
        const last = Math.max (first + 1, Math.floor ((x + 1) * framesPerColumn));
        let low = 0;
        let high = 0;

        for (let frame = first; frame < last && frame < pcm.frames; ++frame)
        {
            const sample = pcm.view.getInt16 (frame * frameBytes, true) / 32768;
            low = Math.min (low, sample);
            high = Math.max (high, sample);
        }

        const top = (1 - high) * height / 2;
        context.fillRect (x, top, 1, Math.max (1, (high - low) * height / 2));
    }
}

/** @param {CapturedFile} file */
function showInPlayer (file)
{
    learnCacheFolder (file.path, file.name);

    const bytes = decodeBase64 (file.base64);

    if (player.src.startsWith ("blob:"))
        URL.revokeObjectURL (player.src);

    player.src = URL.createObjectURL (new Blob ([bytes], { type: "audio/wav" }));
    playerCaption.textContent = `${file.name}, ${formatBytes (file.size)} — ${file.path}`;
    drawWaveform (bytes);
}

//==============================================================================
// Host tempo, result strip and workspace text

const bpm = element ("bpm", HTMLElement);
const stripVisible = element ("strip-visible", HTMLInputElement);
const stripAnswer = element ("strip-answer", HTMLElement);
const workspaceText = element ("workspace-text", HTMLTextAreaElement);
const workspaceStatus = element ("workspace-status", HTMLElement);
/** @type {ReturnType<typeof setTimeout> | undefined} */
let workspaceTimer;

async function refreshTempo ()
{
    const tempo = await call (native.getDawBpm);
    bpm.textContent = tempo > 0 ? `${tempo.toFixed (2)} BPM` : "none reported";
}

element ("bpm-refresh", HTMLButtonElement).addEventListener ("click", () => quietly (refreshTempo ()));

stripVisible.addEventListener ("change", async () =>
{
    const acknowledged = await call (native.setStripVisible, stripVisible.checked);
    stripAnswer.textContent = acknowledged ? "acknowledged (the editor shows no native strip)" : "editor gone";
});

async function restoreWorkspace ()
{
    workspaceText.value = await call (native.getWorkspaceState);
    workspaceStatus.textContent = `Restored ${workspaceText.value.length} characters from the plug-in's state.`;
}

workspaceText.addEventListener ("input", () =>
{
    clearTimeout (workspaceTimer);
    workspaceTimer = setTimeout (async () =>
    {
        const saved = await call (native.saveWorkspaceState, workspaceText.value);
        workspaceStatus.textContent = saved ? `Saved at ${clockTime (new Date ())}.` : "Not saved.";
    }, workspaceSaveDelayMs);
});

//==============================================================================
// Audio cache and trash

const cacheRows = element ("cache-rows", HTMLTableSectionElement);
const diskFree = element ("disk-free", HTMLElement);
const downloadUrl = element ("download-url", HTMLInputElement);
const downloadName = element ("download-name", HTMLInputElement);
const trashBatches = element ("trash-batches", HTMLUListElement);
const purgeAnswer = element ("purge-answer", HTMLElement);

/** The cache folder with its trailing separator, learned from any cached file's full path. */
let cacheFolder = "";

/**
 * @param {string} path
 * @param {string} name
 */
function learnCacheFolder (path, name)
{
    if (path.endsWith (name) && path.length > name.length)
        cacheFolder = path.slice (0, path.length - name.length);
}

/**
 * The full path of a cached file; asks the plug-in for the file once while the
 * folder is not known yet.
 *
 * @param {string} name
 */
async function cachePath (name)
{
    if (cacheFolder === "")
    {
        const file = await call (native.loadCapturedFile, name);

        if (file !== null)
            learnCacheFolder (file.path, file.name);
    }

    return cacheFolder === "" ? null : cacheFolder + name;
}

/** Starts the operating system's drag of a file instead of the page's own drag. */
function dragOut (/** @type {DragEvent} */ event, /** @type {() => Promise<string | null>} */ pathOf)
{
    event.preventDefault ();
    quietly (pathOf ().then (path => path === null ? false : call (native.dragFile, path)));
}

/** @param {CacheEntry} entry */
function cacheRow (entry)
{
    const row = make ("tr");
    row.draggable = inside;
    row.addEventListener ("dragstart", event => dragOut (event, () => cachePath (entry.name)));

    const select = make ("input");
    select.type = "checkbox";
    select.value = entry.name;
    select.setAttribute ("aria-label", `Select ${entry.name}`);

    const actions = make ("td", "", "actions");
    actions.append (
        makeButton ("Play", async () =>
        {
            const file = await call (native.loadCapturedFile, entry.name);

            if (file !== null)
                showInPlayer (file);
        }),
        makeButton ("Save a copy…", async () =>
        {
            const path = await cachePath (entry.name);

            if (path !== null)
                await call (native.downloadFile, path, entry.name);
        }),
        makeButton ("Delete", async () =>
        {
            await call (native.deleteCacheFile, entry.name);
            await refreshCache ();
        }));

    const selectCell = make ("td");
    selectCell.append (select);
    row.append (selectCell,
                make ("td", entry.name, "name"),
                make ("td", formatBytes (entry.size), "number"),
                make ("td", formatAge (Date.now () - entry.mtime)),
                actions);
    return row;
}

async function refreshCache ()
{
    const entries = await call (native.listCacheFiles);
    entries.sort ((a, b) => b.mtime - a.mtime);
    cacheRows.replaceChildren (...entries.map (cacheRow));

    if (entries.length === 0)
    {
        const empty = make ("td", "The cache is empty.", "muted");
        empty.colSpan = 5;
        const row = make ("tr");
        row.append (empty);
        cacheRows.append (row);
    }

    await call (native.setDragResults, entries);

    const free = await call (native.getDiskFreeBytes);
    diskFree.textContent = free >= 0 ? `${formatBytes (free)} free` : "free space unknown";
}

element ("download-form", HTMLFormElement).addEventListener ("submit", async event =>
{
    event.preventDefault ();
    const path = await call (native.downloadAndCache, downloadUrl.value, downloadName.value);

    if (path !== null)
        learnCacheFolder (path, downloadName.value);

    await refreshCache ();
});

/** @param {import ("../../web/loomwave-native.js").TrashResult} batch */
function trashBatch (batch)
{
    const item = make ("li", `${batch.moved.join (", ")} `);
    item.append (
        makeButton ("Restore", async () =>
        {
            if (await call (native.restoreTrash, batch.token))
                item.remove ();

            await refreshCache ();
        }),
        makeButton ("Purge", async () =>
        {
            await call (native.purgeTrash, batch.token);
            item.remove ();
        }));
    return item;
}

element ("trash-selected", HTMLButtonElement).addEventListener ("click", async () =>
{
    const names = [...cacheRows.querySelectorAll ("input:checked")].map (box => /** @type {HTMLInputElement} */ (box).value);

    if (names.length === 0)
        return;

    const batch = await call (native.trashCacheFiles, names);

    if (batch.moved.length > 0)
        trashBatches.append (trashBatch (batch));

    await refreshCache ();
});

element ("purge-old", HTMLButtonElement).addEventListener ("click", async () =>
{
    const deleted = await call (native.purgeTrash);
    purgeAnswer.textContent = `${deleted} trashed file${deleted === 1 ? "" : "s"} deleted`;
});

element ("cache-refresh", HTMLButtonElement).addEventListener ("click", () => quietly (refreshCache ()));

//==============================================================================
// The followed task, as the stand-in sees it

const taskState = element ("task-state", HTMLElement);
const taskFacts = element ("task-facts", HTMLElement);
const taskTracks = element ("task-tracks", HTMLElement);
const resultPath = element ("result-path", HTMLElement);
const resultState = element ("result-state", HTMLElement);
let shownTracks = "";
/** The plug-in's download of the task's result, once the stand-in sees the file. */
let downloadedResult = "";

/**
 * @param {Array<{ title: string, tags: string, duration: number, audioUrl: string, imageUrl: string, id: string }>} tracks
 * @param {Record<string, string>} stems
 */
function showTracks (tracks, stems)
{
    const cards = tracks.map (track =>
    {
        const card = make ("div", "", "track");
        const cover = make ("img");
        cover.src = track.imageUrl;
        cover.alt = "";

        const audio = make ("audio");
        audio.controls = true;
        audio.preload = "none";
        audio.src = track.audioUrl;

        card.append (cover, make ("strong", track.title), make ("span", `${track.tags} · ${track.duration} s`, "muted"), audio,
                     makeButton ("Keep in cache", async () =>
                     {
                         await call (native.downloadAndCache, track.audioUrl, `${track.id}.wav`);
                         await refreshCache ();
                     }));
        return card;
    });

    const stemLinks = make ("p", "Stems: ", "muted");

    for (const [name, url] of Object.entries (stems))
    {
        const link = make ("a");
        link.href = url;
        link.textContent = name.replace (/Url$/, "");
        stemLinks.append (link, " ");
    }

    taskTracks.replaceChildren (...cards, stemLinks);
}

async function refreshTask ()
{
    const task = await bench (`/bench/task?projectId=${encodeURIComponent (projectId)}`);
    taskState.textContent = task.state;
    taskState.dataset.state = task.state;
    showFaultMode (task.faultMode);

    /** @type {Array<[string, string]>} */
    const facts = [
        ["Task", task.taskId],
        ["Polls answered", task.state === "pending" ? `${task.polls} (${task.pollsUntilComplete} more until complete)` : String (task.polls)],
        ["Status requests", String (task.statusRequests)],
        ["Last poll", task.lastPollAt ? clockTime (new Date (task.lastPollAt)) : "none yet"],
        ["Plug-in version", task.pluginVersion || "not seen yet"],
        ["Sign-ins answered", String (task.signIns)],
        ["Result downloads", String (task.resultDownloads)],
        ["Faults served", `${task.faultsServed} (mode ${task.faultMode})`],
    ];
    taskFacts.replaceChildren (...facts.flatMap (([term, value]) => [make ("dt", term), make ("dd", value)]));

    const tracks = JSON.stringify ([task.tracks, task.stems]);

    if (task.tracks && tracks !== shownTracks)
    {
        shownTracks = tracks;
        showTracks (task.tracks, task.stems);
    }

    if (task.resultFile)
    {
        downloadedResult = task.resultFile.exists ? task.resultFile.path : "";
        resultPath.textContent = task.resultFile.path;
        resultState.textContent = task.resultFile.exists ? `downloaded, ${formatBytes (task.resultFile.size)}` : "not downloaded yet";
    }
    else
    {
        resultPath.textContent = "unknown (the page address carries no projectId)";
    }
}

/** Keeps the task panel current; failures (the stand-in stopped) are retried on the next round. */
async function followTask ()
{
    for (;;)
    {
        await refreshTask ().catch (() => { taskState.textContent = "stand-in unreachable"; });
        await sleep (taskPollMs);
    }
}

element ("result-drag", HTMLElement).addEventListener ("dragstart", event =>
    dragOut (event, async () => downloadedResult || null));

element ("result-save", HTMLButtonElement).addEventListener ("click", async () =>
{
    if (downloadedResult !== "")
        await call (native.downloadFile, downloadedResult, "velmo-result.wav");
});

//==============================================================================
// Fault round (check run with --faults): each fault mode of the stand-in in turn while
// the seeded task is being followed. A download from the faulty origin must be refused
// within its limits and leave no file, the project's workspace text must stay, and the
// task must still complete once the service answers again.

/** @param {BenchConfig} config */
async function runFaultRound (config)
{
    const banner = element ("check-banner", HTMLElement);
    const workspace = await ask (native.getWorkspaceState);
    /** @type {Array<[string, string, number]>} report name, fault mode, answer limit in ms */
    const rounds = [
        ["faultTooManyRequests", "429", callTimeoutMs],
        ["faultUnavailable", "503", callTimeoutMs],
        ["faultCutBody", "cut", callTimeoutMs],
        // The stand-in holds a stalled answer for 40 s; a download's overall limit is 90 s.
        ["faultStall", "stall", 100000],
    ];

    for (const [name, mode, limitMs] of rounds)
    {
        banner.textContent = `Fault round: ${mode}…`;
        const file = `fault-${mode}.wav`;
        /** @type {[boolean, string]} */
        let result;

        try
        {
            await bench ("/bench/faults", { mode });
            const started = performance.now ();
            const cached = await askWithin (limitMs, native.downloadAndCache, `${location.origin}/media/${config.media[0]}`, file);
            const seconds = ((performance.now () - started) / 1000).toFixed (1);
            const left = (await ask (native.listCacheFiles)).some (entry => entry.name === file);
            const kept = (await ask (native.getWorkspaceState)) === workspace;
            result = [cached === null && ! left && kept,
                      `download ${cached === null ? "refused" : `answered ${cached}`} after ${seconds} s, `
                          + `${left ? "a file left in the cache" : "no file left"}, workspace text ${kept ? "kept" : "changed"}`];
        }
        catch (error)
        {
            result = [false, error instanceof Error ? error.message : String (error)];
        }

        await bench ("/bench/faults", { mode: "none" });
        await bench ("/bench/report", { name, ok: result[0], detail: result[1] });
    }

    // Failed polls may have opened the client's circuit breaker for 30 s; the task
    // completes with the first poll after that.
    banner.textContent = "Fault round: waiting for the followed task…";
    const limitMs = 90000, started = performance.now ();
    /** @type {{ state?: string, resultFile?: { exists: boolean, size: number } }} */
    let task = {};

    while (performance.now () - started < limitMs)
    {
        task = await bench (`/bench/task?projectId=${encodeURIComponent (projectId)}`);

        if (task.state === "complete" && task.resultFile?.exists === true)
            break;

        await sleep (1000);
    }

    const done = task.state === "complete" && task.resultFile?.exists === true;
    const seconds = ((performance.now () - started) / 1000).toFixed (1);
    await bench ("/bench/report", { name: "faultTaskCompletes", ok: done,
                                    detail: done ? `complete and its result saved ${seconds} s after the faults`
                                                 : `state ${task.state ?? "unknown"} after ${seconds} s` });
}

//==============================================================================
// Check run: every native function once, in the plug-in's registration order

/** @param {BenchConfig} config */
async function runChecks (config)
{
    const banner = element ("check-banner", HTMLElement);
    const cacheName = "workbench-tone.wav";
    const workspaceNote = `workbench check at ${new Date ().toISOString ()}`;
    /** @type {string | null} */
    let cachedPath = null;
    // One second of 16-bit stereo at 44.1 kHz or more, after the 44-byte header.
    const minimumCaptureBytes = 44 + 44100 * 4;
    let trashToken = "";

    /** @param {boolean} answer */
    const booleanAnswer = answer => /** @type {[boolean, string]} */ ([typeof answer === "boolean", String (answer)]);
    const noFile = () => cachedPath === null ? " (no cached file: the download failed)" : "";

    /** @type {Array<[NativeFunctionName, () => Promise<[boolean, string]>]>} */
    const steps = [
        ["setDragResults", async () => { const a = await ask (native.setDragResults, []); return [a === true, String (a)]; }],
        ["setStripVisible", async () => { const a = await ask (native.setStripVisible, false); return [a === true, String (a)]; }],
        ["getDawBpm", async () =>
        {
            const tempo = await ask (native.getDawBpm);
            return [typeof tempo === "number", `${tempo} BPM`];
        }],
        ["getBuildVersion", async () =>
        {
            const version = await ask (native.getBuildVersion);
            return [typeof version === "string" && version.length > 0, version];
        }],
        ["downloadAndCache", async () =>
        {
            cachedPath = await ask (native.downloadAndCache, `${location.origin}/media/${config.media[0]}`, cacheName);
            return [typeof cachedPath === "string", cachedPath ?? "null (refused or failed)"];
        }],
        ["dragFile", async () =>
        {
            const [ok, detail] = booleanAnswer (await ask (native.dragFile, cachedPath ?? ""));
            return [ok, detail + noFile ()];
        }],
        ["downloadFile", async () =>
        {
            const [ok, detail] = booleanAnswer (await ask (native.downloadFile, cachedPath ?? "", "workbench-copy.wav"));
            return [ok, detail + noFile ()];
        }],
        ["startListening", async () => { const a = await ask (native.startListening); return [a === true, String (a)]; }],
        ["stopListening", async () =>
        {
            await sleep (2000);
            const a = await ask (native.stopListening);
            return [a === true, `${a} after 2 s of listening`];
        }],
        ["getRecordingLevel", async () =>
        {
            const level = await ask (native.getRecordingLevel);
            return [typeof level === "number", `${level}`];
        }],
        ["loadCapturedFile", async () =>
        {
            const file = await ask (native.loadCapturedFile, cacheName);
            return file === null
                ? [false, `null for ${cacheName}${noFile ()}`]
                : [file.base64.length > 0, `${file.name}, ${file.size} bytes`];
        }],
        ["getRecordedAudioFile", async () =>
        {
            // The bench plays a tone into the input: at least a second of it must be there.
            const file = await ask (native.getRecordedAudioFile);
            return file === null ? [false, "null (nothing was recorded)"]
                                 : [file.size >= minimumCaptureBytes && file.base64.length > 0, `${file.name}, ${file.size} bytes`];
        }],
        ["getSavedCredentials", async () =>
        {
            const saved = await ask (native.getSavedCredentials);
            return [saved?.username === config.account && saved.hasSavedPassword === true,
                    saved === null ? "null (no saved account)" : `${saved.username}, password saved`];
        }],
        ["getAuthState", async () =>
        {
            const auth = await ask (native.getAuthState);
            return [typeof auth.loggedIn === "boolean", auth.loggedIn ? `signed in as ${auth.username}` : "signed out"];
        }],
        ["loginWithSavedCredentials", async () =>
        {
            const started = await ask (native.loginWithSavedCredentials);

            if (! started.success)
                return [false, started.error];

            const auth = await waitForSession ();
            return auth !== null ? [true, `signed in as ${auth.username}`]
                                 : [false, `still signed out after ${signInWaitMs / 1000} s`];
        }],
        ["clearSavedCredentials", async () => { const a = await ask (native.clearSavedCredentials); return [a === true, String (a)]; }],
        ["saveWorkspaceState", async () => { const a = await ask (native.saveWorkspaceState, workspaceNote); return [a === true, String (a)]; }],
        ["getWorkspaceState", async () =>
        {
            const text = await ask (native.getWorkspaceState);
            return [text === workspaceNote, text === workspaceNote ? "the saved text" : `other text: ${describe (text)}`];
        }],
        ["listCacheFiles", async () =>
        {
            const entries = await ask (native.listCacheFiles);
            const entry = entries.find (e => e.name === cacheName);
            return [entry !== undefined,
                    `${entries.length} files` + (entry ? `, ${cacheName} ${entry.size} bytes` : `, ${cacheName} not listed`)];
        }],
        ["deleteCacheFile", async () =>
        {
            // A file of its own, so the recording and the download stay for whoever looks at the cache afterwards.
            const name = "workbench-delete-me.wav";
            const cached = await ask (native.downloadAndCache, `${location.origin}/media/${config.media[1] ?? config.media[0]}`, name);

            if (cached === null)
                return [false, `could not cache ${name} to delete it`];

            const deleted = await ask (native.deleteCacheFile, name);
            const again = await ask (native.deleteCacheFile, name);
            return [deleted === true && again === false, `${deleted} for ${name}, then ${again} once it was gone`];
        }],
        ["getNativeCapabilities", async () =>
        {
            const capabilities = await ask (native.getNativeCapabilities);
            return [Array.isArray (capabilities) && capabilities.every (c => typeof c === "string"), capabilities.join (", ")];
        }],
        ["trashCacheFiles", async () =>
        {
            const batch = await ask (native.trashCacheFiles, [cacheName]);
            trashToken = batch.token;
            return [batch.token !== "" && batch.moved.includes (cacheName),
                    `token "${batch.token}", moved [${batch.moved.join (", ")}]`];
        }],
        ["restoreTrash", async () =>
        {
            const restored = await ask (native.restoreTrash, trashToken);
            return [restored === true, `${restored}`];
        }],
        ["purgeTrash", async () =>
        {
            const deleted = await ask (native.purgeTrash, trashToken || undefined);
            return [typeof deleted === "number", `${deleted} files deleted` + (trashToken ? "" : " (old trash; nothing was trashed)")];
        }],
        ["getDiskFreeBytes", async () =>
        {
            const free = await ask (native.getDiskFreeBytes);
            return [typeof free === "number" && free >= 0, free >= 0 ? `${formatBytes (free)} free` : `${free}`];
        }],
    ];

    let passed = 0;

    for (const [index, [name, step]] of steps.entries ())
    {
        banner.textContent = `Check run: ${index + 1} of ${steps.length}, ${name}…`;
        let result;

        try
        {
            result = await step ();
        }
        catch (error)
        {
            result = [false, error instanceof Error ? error.message : String (error)];
        }

        passed += result[0] ? 1 : 0;
        await bench ("/bench/report", { name, ok: result[0], detail: result[1] });
    }

    await bench ("/bench/done", {});
    banner.textContent = `Check run finished: ${passed} passed, ${steps.length - passed} failed.`;
}

//==============================================================================
// Start

async function describePlugin ()
{
    const version = await call (native.getBuildVersion);
    const capabilities = await call (native.getNativeCapabilities);
    element ("plugin-info", HTMLElement).textContent = `Loomwave Beta ${version} · project ${projectId || "none"} · ${capabilities.join (", ")}`;
}

async function start ()
{
    /** @type {BenchConfig} */
    const config = await bench ("/bench/config");
    const media = config.media.map (name => `${location.origin}/media/${name}`);
    element ("media-urls", HTMLDataListElement).replaceChildren (...media.map (url => Object.assign (make ("option"), { value: url })));
    downloadUrl.value = media[0];
    quietly (followTask ());

    element ("plugin-info", HTMLElement).textContent = inside ? `Project ${projectId || "none"}` : "Not inside the plug-in.";

    if (! inside)
    {
        element ("outside-notice", HTMLElement).hidden = false;

        for (const fieldset of document.querySelectorAll ("fieldset.native"))
            /** @type {HTMLFieldSetElement} */ (fieldset).disabled = true;
    }

    if (config.mode === "check")
    {
        const banner = element ("check-banner", HTMLElement);
        banner.hidden = false;
        banner.textContent = "Check run starting…";
        // The editor loads the page a second time when its first health probe
        // succeeds, about a second after it opened; the run starts after that.
        await sleep (3000);

        if (config.faultRound)
            await runFaultRound (config);

        await runChecks (config);
        await showState ();
    }
    else if (inside)
    {
        await showState ();
    }
}

/** Fills every panel from the plug-in's current answers. */
async function showState ()
{
    await describePlugin ();
    await refreshAccount ();
    await restoreWorkspace ();
    await refreshTempo ();
    await refreshCache ();
}

quietly (start ());
