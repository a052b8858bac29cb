// Benchmarks of the local files: a cache download against the curl command-line
// tool fetching the same file from the same loopback server, and the cache listing
// against a bare directory scan of the same folder. Each pair runs baseline first,
// so the second one of a pair reports its ratio to the baseline of this run.

#include "common/FileDownload.h"
#include "files/AudioCache.h"
#include "files/CacheDownloads.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

namespace
{
    constexpr int numListedFiles = 1000;
    constexpr double mebibyte = 1024.0 * 1024.0;

    // Seconds per operation of the baselines, measured earlier in this run (curl's by size).
    std::map<juce::int64, double> curlSecondsPerDownload;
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
    /** The baseline: curl's command-line tool, end to end (state.range (0) MiB). */
    void curlDownload (benchmark::State& state)
    {
        const auto downloadBytes = (juce::int64) state.range (0) * 1024 * 1024;
        const auto server = makeFileServer (downloadBytes);
        const auto url = server->getBaseUrl() + "/take.wav";
        const auto output = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("curl-take.wav");

        double seconds = 0.0;

        for (auto _ : state)
        {
            output.deleteFile();
            const auto start = Clock::now();

            juce::ChildProcess curl;

            if (! curl.start (juce::StringArray { "curl", "--silent", "--fail", "--noproxy", "*",
                                                  "--output", output.getFullPathName(), url },
                              0))
            {
                state.SkipWithError ("curl could not be started");
                break;
            }

            curl.waitForProcessToFinish (120000);
            seconds += secondsSince (start);

            if (curl.getExitCode() != 0 || output.getSize() != downloadBytes)
            {
                state.SkipWithError ("curl did not fetch the whole file");
                break;
            }
        }

        output.deleteFile();

        if (state.iterations() > 0)
        {
            curlSecondsPerDownload[downloadBytes] = seconds / (double) state.iterations();
            state.SetBytesProcessed (state.iterations() * downloadBytes);
            state.counters["MiB/s"] = (double) downloadBytes / mebibyte / curlSecondsPerDownload[downloadBytes];
        }
    }

    /** Until the page would receive the path, and until the file held every byte
        (state.range (0) MiB); x_curl compares the first with curl's end to end.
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
            double transferred = -1.0;
            const auto start = Clock::now();

            CacheDownloads::downloadAndCache (
                { url, target.getFileName() },
                [&] (juce::var value) { result = value; answered = true; },
                loopbackOnly);

            pumpUntil ([&] {
                if (transferred < 0.0 && sizeOfDownload (target) == downloadBytes)
                    transferred = secondsSince (start);

                return answered;
            },
                       120000);

            answerSeconds += secondsSince (start);
            transferSeconds += transferred < 0.0 ? secondsSince (start) : transferred;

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
BENCHMARK (downloadAndCache)->Arg (50)->Arg (5)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (scanCacheFolder1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (listCacheFiles1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
