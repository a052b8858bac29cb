// Benchmarks of the local files: a cache download against the curl command-line
// tool fetching the same file from the same loopback server (as it is, and writing
// the file the way the cache does), and the cache listing against a bare directory
// scan of the same folder. The baselines run first, so the benchmark measured against
// them reports its ratios to the baselines of this run.

#include "common/FileDownload.h"
#include "files/AudioCache.h"
#include "files/CacheDownloads.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
    constexpr int numListedFiles = 1000;
    constexpr double mebibyte = 1024.0 * 1024.0;

    // Seconds per operation of the baselines, measured earlier in this run (curl's by size).
    std::map<juce::int64, double> curlSecondsPerDownload, curlSyncedSecondsPerDownload;
    double scanSecondsPerListing = 0.0;

    using Clock = std::chrono::steady_clock;

    double secondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    std::unique_ptr<TestHttpServer> makeFileServer (juce::int64 downloadBytes)
    {
        return std::make_unique<TestHttpServer> ([downloadBytes] (const TestHttpServer::Request&) {
            TestHttpServer::Response response;
            response.contentType = "application/octet-stream";
            response.generatedBodySize = downloadBytes;
            response.generatedByte = 'w';
            return response;
        });
    }

    bool loopbackOnly (const juce::String& url)
    {
        return url.startsWith ("http://127.0.0.1:");
    }

    /** The size of the file a download writes: its partial file until it is complete. */
    juce::int64 sizeOfDownload (const juce::File& target)
    {
        if (target.existsAsFile())
            return target.getSize();

        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false, "*", juce::File::findFiles))
            if (FileDownload::isPartialFileName (entry.getFile().getFileName()))
                return entry.getFileSize();

        return 0;
    }

    void pumpUntil (const std::function<bool()>& predicate, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! predicate() && Clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    //==============================================================================
    /** Runs a program to its end; true when it exits with 0. Waits in waitpid, so the end
        counts when it happens (juce::ChildProcess looks every 2 ms).
    */
    bool runToEnd (std::vector<std::string> arguments)
    {
        std::vector<char*> argv;

        for (auto& argument : arguments)
            argv.push_back (argument.data());

        argv.push_back (nullptr);
        pid_t pid = 0;

        if (::posix_spawnp (&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return false;

        int status = 0;

        while (::waitpid (pid, &status, 0) < 0)
            if (errno != EINTR)
                return false;

        return WIFEXITED (status) && WEXITSTATUS (status) == 0;
    }

    /** What "sync file && mv file target" does, without starting two more programs. */
    bool syncAndRename (const juce::File& file, const juce::File& target)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return false;

        const auto synced = ::fsync (fd) == 0;
        ::close (fd);
        return synced && ::rename (file.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
    }

    /** curl's command-line tool, end to end (state.range (0) MiB). Synced, it writes the
        file as the cache does: into another name, synced to the disk, then renamed.
    */
    void runCurl (benchmark::State& state, bool synced)
    {
        const auto downloadBytes = (juce::int64) state.range (0) * 1024 * 1024;
        const auto server = makeFileServer (downloadBytes);
        const auto url = server->getBaseUrl() + "/take.wav";
        const auto output = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("curl-take.wav");
        const auto written = synced ? output.getSiblingFile ("curl-take.wav.part") : output;

        double seconds = 0.0;

        for (auto _ : state)
        {
            output.deleteFile();
            const auto start = Clock::now();

            auto fetched = runToEnd ({ "curl", "--silent", "--fail", "--noproxy", "*",
                                       "--output", written.getFullPathName().toStdString(), url.toStdString() });

            if (fetched && synced)
                fetched = syncAndRename (written, output);

            seconds += secondsSince (start);

            if (! fetched || output.getSize() != downloadBytes)
            {
                state.SkipWithError ("curl did not fetch the whole file");
                break;
            }
        }

        output.deleteFile();

        if (state.iterations() > 0)
        {
            auto& secondsPerDownload = (synced ? curlSyncedSecondsPerDownload : curlSecondsPerDownload)[downloadBytes];
            secondsPerDownload = seconds / (double) state.iterations();
            state.SetBytesProcessed (state.iterations() * downloadBytes);
            state.counters["MiB/s"] = (double) downloadBytes / mebibyte / secondsPerDownload;
        }
    }

    /** The baseline: curl -o file. */
    void curlDownload (benchmark::State& state)
    {
        runCurl (state, false);
    }

    /** The baseline for a file that is safe from a crash: curl -o part && sync part && mv part file. */
    void curlDownloadSynced (benchmark::State& state)
    {
        runCurl (state, true);
    }

    /** Until the page receives the path, and until the file held every byte (state.range (0)
        MiB); x_curl and x_curl_synced compare the first with curl's end to end.
    */
    void downloadAndCache (benchmark::State& state)
    {
        const auto downloadBytes = (juce::int64) state.range (0) * 1024 * 1024;
        const auto server = makeFileServer (downloadBytes);
        const auto url = server->getBaseUrl() + "/take.wav";
        const auto target = AudioCache::getAudioCacheFolder().getChildFile ("benchmark-take.wav");

        double answerSeconds = 0.0, transferSeconds = 0.0;

        for (auto _ : state)
        {
            target.deleteFile();

            bool answered = false;
            juce::var result;
            double transferred = -1.0, answeredAfter = 0.0;
            const auto start = Clock::now();

            CacheDownloads::downloadAndCache (
                { url, target.getFileName() },
                [&] (juce::var value) {
                    answeredAfter = secondsSince (start);
                    result = value;
                    answered = true;
                },
                loopbackOnly);

            pumpUntil ([&] {
                if (transferred < 0.0 && sizeOfDownload (target) == downloadBytes)
                    transferred = secondsSince (start);

                return answered;
            },
                       120000);

            answerSeconds += answeredAfter;
            transferSeconds += transferred < 0.0 ? answeredAfter : transferred;

            if (! answered || result.toString() != target.getFullPathName() || target.getSize() != downloadBytes)
            {
                CacheDownloads::cancelAllDownloads();
                state.SkipWithError ("downloadAndCache did not answer with the whole file");
                break;
            }
        }

        target.deleteFile();

        if (state.iterations() > 0)
        {
            const auto n = (double) state.iterations();
            const auto answerMiBps = (double) downloadBytes / mebibyte / (answerSeconds / n);
            const auto transferMiBps = (double) downloadBytes / mebibyte / (transferSeconds / n);

            state.SetBytesProcessed (state.iterations() * downloadBytes);
            state.counters["MiB/s"] = answerMiBps;
            state.counters["transfer_MiB/s"] = transferMiBps;

            if (curlSecondsPerDownload[downloadBytes] > 0.0)
            {
                const auto curlMiBps = (double) downloadBytes / mebibyte / curlSecondsPerDownload[downloadBytes];
                state.counters["curl_MiB/s"] = curlMiBps;
                state.counters["x_curl"] = answerMiBps / curlMiBps;
                state.counters["transfer_x_curl"] = transferMiBps / curlMiBps;
            }

            if (curlSyncedSecondsPerDownload[downloadBytes] > 0.0)
            {
                const auto curlMiBps = (double) downloadBytes / mebibyte / curlSyncedSecondsPerDownload[downloadBytes];
                state.counters["curl_synced_MiB/s"] = curlMiBps;
                state.counters["x_curl_synced"] = answerMiBps / curlMiBps;
            }
        }
    }

    //==============================================================================
    juce::File fillCacheForListing()
    {
        const auto cache = AudioCache::getAudioCacheFolder();

        if (cache.findChildFiles (juce::File::findFiles, false, "*").size() != numListedFiles)
        {
            cache.deleteRecursively();
            cache.createDirectory();

            for (int i = 0; i < numListedFiles; ++i)
                cache.getChildFile ("take-" + juce::String (i).paddedLeft ('0', 4) + ".wav")
                    .replaceWithText (juce::String::repeatedString ("x", 100 + i));
        }

        return cache;
    }

    /** Time per listed file, shown in seconds with an SI prefix. */
    void setPerFileCounters (benchmark::State& state)
    {
        state.SetItemsProcessed (state.iterations() * numListedFiles);
        state.counters["per_file"] = benchmark::Counter ((double) (state.iterations() * numListedFiles),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    /** The least any listing must do: scan the folder and read each file's size and time. */
    void scanCacheFolder1000 (benchmark::State& state)
    {
        const auto cache = fillCacheForListing();
        const auto start = Clock::now();

        for (auto _ : state)
        {
            double total = 0.0;

            for (const auto& entry : juce::RangedDirectoryIterator (cache, false, "*", juce::File::findFiles))
                total += (double) entry.getFileSize() + (double) entry.getModificationTime().toMilliseconds();

            benchmark::DoNotOptimize (total);
        }

        scanSecondsPerListing = secondsSince (start) / (double) juce::jmax ((benchmark::IterationCount) 1, state.iterations());
        setPerFileCounters (state);
    }

    void listCacheFiles1000 (benchmark::State& state)
    {
        fillCacheForListing();
        int listed = 0;
        const auto start = Clock::now();

        for (auto _ : state)
        {
            AudioCache::listCacheFiles ({}, [&listed] (juce::var entries) { listed = entries.size(); });
            benchmark::DoNotOptimize (listed);
        }

        const auto seconds = secondsSince (start);

        if (listed != numListedFiles)
        {
            state.SkipWithError ("listCacheFiles did not list every file");
            return;
        }

        setPerFileCounters (state);

        if (scanSecondsPerListing > 0.0)
            state.counters["x_scan_time"] = (seconds / (double) state.iterations()) / scanSecondsPerListing;
    }
} // namespace

BENCHMARK (curlDownload)->Arg (50)->Arg (5)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (curlDownloadSynced)->Arg (50)->Arg (5)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (downloadAndCache)->Arg (50)->Arg (5)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (scanCacheFolder1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (listCacheFiles1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
