#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/** A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port.

    Every request is recorded (request line, headers, body) and answered by the
    test's handler, each connection on its own thread. Answers can be delayed,
    stalled, cut short, dropped, or carry bodies far larger than memory should
    hold. All loops are bounded and end when the server is destroyed.
*/
class TestHttpServer
{
public:
    struct Request
    {
        juce::String method, target, path, query;
        juce::StringArray headerLines; // as received, in order
        juce::MemoryBlock body;

        juce::String header (const juce::String& name) const;
        bool hasHeader (const juce::String& name) const;
        juce::String bodyText() const { return body.toString(); }
    };

    struct Response
    {
        int status = 200;
        juce::String contentType = "application/json";
        juce::String body;
        juce::MemoryBlock rawBody;      // sent as it is in place of body when not empty
        juce::StringArray extraHeaders; // "Name: value"

        int delayMs = 0;                 // before anything is sent
        bool dropConnection = false;     // close without answering
        bool stallBeforeHeaders = false; // accept, then send nothing until the server stops
        int stallAfterBodyBytes = -1;    // send headers and this many body bytes, then stall

        // A body generated on the fly: generatedBodySize bytes of generatedByte.
        juce::int64 generatedBodySize = -1;
        char generatedByte = 'x';
        juce::int64 announcedLength = -2; // -2: the real length; -1: no Content-Length (close ends it)

        static Response json (const juce::String& text, int status = 200)
        {
            Response r;
            r.status = status;
            r.body = text;
            return r;
        }

        /** Bytes a juce::String cannot hold: NULs, invalid UTF-8. */
        static Response bytes (const juce::MemoryBlock& data, int status = 200)
        {
            Response r;
            r.status = status;
            r.rawBody = data;
            return r;
        }

        static Response html (const juce::String& text)
        {
            Response r;
            r.contentType = "text/html; charset=utf-8";
            r.body = text;
            return r;
        }
    };

    using Handler = std::function<Response (const Request&)>;

    explicit TestHttpServer (Handler handler = {});
    ~TestHttpServer();

    void setHandler (Handler newHandler);

    int getPort() const noexcept { return port; }
    juce::String getBaseUrl() const { return "http://127.0.0.1:" + juce::String (port); }

    std::vector<Request> getRequests() const;
    int getRequestCount() const;
    int countRequestsTo (const juce::String& path) const;

    /** Number of connections accepted so far. */
    int getConnectionCount() const noexcept { return connections.load(); }

    /** Waits (without the message loop) until at least n requests arrived. */
    bool waitForRequests (int n, int timeoutMs) const;

    /** Number of connections currently being answered. */
    int getActiveConnections() const noexcept { return active.load(); }

    /** Largest number of connections answered at the same time. */
    int getPeakActiveConnections() const noexcept { return peakActive.load(); }

private:
    void acceptLoop();
    void serve (std::unique_ptr<juce::StreamingSocket> socket);
    bool sendAll (juce::StreamingSocket& socket, const void* data, size_t size);
    void stallUntilStopped();

    juce::StreamingSocket listener;
    int port = 0;

    std::atomic<bool> stopping { false };
    std::atomic<int> connections { 0 }, active { 0 }, peakActive { 0 };

    mutable std::mutex mutex;
    Handler handler;                  // mutex
    std::vector<Request> requests;    // mutex
    std::vector<std::thread> workers; // mutex
    std::thread acceptThread;
};
