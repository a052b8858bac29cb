/*
 * A small HTTP server on the loopback address that answers with whatever the test's handler
 * returns, including delays, stalls, dropped connections and false lengths. One thread accepts
 * connections and gives each its own worker, which reads one request, records it, calls the
 * handler and sends the response before closing. The mutex guards the handler, the recorded
 * requests and the worker list. Every wait is cut into short steps that check the stopping flag,
 * so the destructor can join all threads even when a client hangs.
 */
#include "TestHttpServer.h"

#include <sys/socket.h>

namespace
{
    juce::String reasonFor (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 302: return "Found";
            case 401: return "Unauthorized";
            case 404: return "Not Found";
            case 429: return "Too Many Requests";
            case 500: return "Internal Server Error";
            case 503: return "Service Unavailable";
            default: return "Status";
        }
    }

    enum class ReadResult
    {
        data,
        idle,
        closed
    };

    /** Waits up to 50 ms for bytes and appends what arrived. */
    ReadResult readAvailable (juce::StreamingSocket& socket, juce::MemoryBlock& into)
    {
        // A result of 1 means ready. A timeout and a socket error both count as idle, so callers
        // need their own time limit.
        if (socket.waitUntilReady (true, 50) != 1)
            return ReadResult::idle;

        char buffer[4096];
        const auto n = socket.read (buffer, sizeof (buffer), false);

        // A socket that is readable but yields no bytes has been closed by the other side.
        if (n <= 0)
            return ReadResult::closed;

        into.append (buffer, (size_t) n);
        return ReadResult::data;
    }
} // namespace

// Names match without regard to case, and the first match wins. A missing header and an empty one
// both give an empty string; hasHeader tells them apart.
juce::String TestHttpServer::Request::header (const juce::String& name) const
{
    for (const auto& line : headerLines)
        if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name))
            return line.fromFirstOccurrenceOf (":", false, false).trim();

    return {};
}

bool TestHttpServer::Request::hasHeader (const juce::String& name) const
{
    for (const auto& line : headerLines)
        if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name))
            return true;

    return false;
}

//==============================================================================
TestHttpServer::TestHttpServer (Handler h)
    : handler (std::move (h))
{
    // Port 0: the system picks a free port.
    if (! listener.createListener (0, "127.0.0.1"))
        throw std::runtime_error ("cannot listen on 127.0.0.1");

    // The socket is already listening, so a client may connect as soon as the constructor returns,
    // even before the accept thread runs.
    port = listener.getBoundPort();
    acceptThread = std::thread ([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    // The order matters: once the accept thread has been joined, no worker can be added, so the
    // list taken below is complete.
    stopping = true;
    acceptThread.join();
    listener.close();

    std::vector<std::thread> toJoin;

    {
        // The workers are moved out and joined without the lock, because serve takes the same
        // mutex to record its request and would deadlock.
        const std::lock_guard lock (mutex);
        toJoin.swap (workers);
    }

    for (auto& t : toJoin)
        t.join();
}

void TestHttpServer::setHandler (Handler newHandler)
{
    const std::lock_guard lock (mutex);
    handler = std::move (newHandler);
}

std::vector<TestHttpServer::Request> TestHttpServer::getRequests() const
{
    const std::lock_guard lock (mutex);
    return requests;
}

int TestHttpServer::getRequestCount() const
{
    const std::lock_guard lock (mutex);
    return (int) requests.size();
}

int TestHttpServer::countRequestsTo (const juce::String& path) const
{
    const std::lock_guard lock (mutex);
    return (int) std::count_if (requests.begin(), requests.end(), [&] (const Request& r) { return r.path == path; });
}

bool TestHttpServer::waitForRequests (int n, int timeoutMs) const
{
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        // True for n or more requests, counted since the server started.
        if (getRequestCount() >= n)
            return true;

        juce::Thread::sleep (10);
    }

    return getRequestCount() >= n;
}

void TestHttpServer::acceptLoop()
{
    while (! stopping.load())
    {
        if (listener.waitUntilReady (true, 50) != 1)
            continue;

        std::unique_ptr<juce::StreamingSocket> socket (listener.waitForNextConnection());

        if (socket == nullptr)
            continue;

        ++connections;

        const std::lock_guard lock (mutex);
        // The worker takes over the socket. Its thread stays in the list until the destructor
        // joins it, even when it finished long before.
        workers.emplace_back ([this, s = socket.release()] { serve (std::unique_ptr<juce::StreamingSocket> (s)); });
    }
}

bool TestHttpServer::sendAll (juce::StreamingSocket& socket, const void* data, size_t size)
{
    size_t sent = 0;

    while (sent < size && ! stopping.load())
    {
        // A client that stops reading keeps the worker looping here until it reads again or the
        // server stops.
        if (socket.waitUntilReady (false, 50) != 1)
            continue;

        // Not StreamingSocket::write: a client that has gone (a cancelled or refused
        // download) would end the whole test process with SIGPIPE.
        const auto n = ::send (socket.getRawSocketHandle(), static_cast<const char*> (data) + sent,
                               juce::jmin ((size_t) 65536, size - sent), MSG_NOSIGNAL);

        if (n <= 0)
            return false;

        sent += (size_t) n;
    }

    return sent == size;
}

void TestHttpServer::stallUntilStopped()
{
    while (! stopping.load())
        juce::Thread::sleep (10);
}

void TestHttpServer::serve (std::unique_ptr<juce::StreamingSocket> socket)
{
    const auto now = ++active;
    auto peak = peakActive.load();

    // Raises the peak without a lock. A failed exchange reloads peak: with now at 3 and another
    // worker having just stored 4, the test 3 > 4 ends the loop and the higher value stays.
    while (now > peak && ! peakActive.compare_exchange_weak (peak, now))
    {
    }

    // Covers each of the early returns below.
    const juce::ScopeGuard decrement { [this] { --active; } };

    // Read the head of the request.
    juce::MemoryBlock received;
    juce::int64 headEnd = -1;

    // Only idle rounds add to waited, so the limit is 10 seconds of silence in total, not of
    // reading.
    for (int waited = 0; headEnd < 0 && waited < 10000 && ! stopping.load();)
    {
        const auto result = readAvailable (*socket, received);

        if (result == ReadResult::closed)
            return;

        if (result == ReadResult::idle)
        {
            waited += 50;
            continue;
        }

        const auto text = juce::String::fromUTF8 (static_cast<const char*> (received.getData()), (int) received.getSize());
        const auto index = text.indexOf ("\r\n\r\n");

        // The 4 skips the blank line: in "GET / HTTP/1.1\r\n\r\n" the index is 14 and the head
        // ends at 18.
        if (index >= 0)
            headEnd = index + 4;
    }

    if (headEnd < 0)
        return;

    const auto head = juce::String::fromUTF8 (static_cast<const char*> (received.getData()), (int) headEnd);
    auto lines = juce::StringArray::fromLines (head.trimEnd());

    Request request;
    const auto requestLine = juce::StringArray::fromTokens (lines[0], " ", "");
    request.method = requestLine[0];
    request.target = requestLine[1];
    // "/a?b=1" splits into path "/a" and query "b=1"; without a "?" the query is empty. Neither is
    // percent-decoded.
    request.path = request.target.upToFirstOccurrenceOf ("?", false, false);
    request.query = request.target.fromFirstOccurrenceOf ("?", false, false);

    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].isNotEmpty())
            request.headerLines.add (lines[i]);

    const auto contentLength = request.header ("Content-Length").getLargeIntValue();
    // The read that completed the head may have brought part of the body along. Without a
    // Content-Length the wanted length is 0 and nothing more is read.
    request.body.append (static_cast<const char*> (received.getData()) + headEnd, received.getSize() - (size_t) headEnd);

    for (int waited = 0; (juce::int64) request.body.getSize() < contentLength && waited < 10000 && ! stopping.load();)
    {
        const auto result = readAvailable (*socket, request.body);

        // Unlike an unfinished head, a body cut short is still recorded and handled.
        if (result == ReadResult::closed)
            break;

        if (result == ReadResult::idle)
            waited += 50;
    }

    Handler h;

    {
        const std::lock_guard lock (mutex);
        // Recorded before the handler runs, so waitForRequests sees a request whose answer is
        // still held back. Calling a copy of the handler outside the lock lets it use the server's
        // own methods and lets other workers go on.
        requests.push_back (request);
        h = handler;
    }

    auto response = h != nullptr ? h (request) : Response::json ("{}", 404);

    for (int waited = 0; waited < response.delayMs && ! stopping.load(); waited += 10)
        juce::Thread::sleep (10);

    if (response.dropConnection)
        return;

    if (response.stallBeforeHeaders)
        return stallUntilStopped();

    const auto* bodyData = response.rawBody.isEmpty() ? static_cast<const void*> (response.body.toRawUTF8())
                                                      : response.rawBody.getData();
    // A generated body takes precedence over rawBody, and rawBody over the text body.
    const auto bodySize = response.generatedBodySize >= 0 ? response.generatedBodySize
                        : response.rawBody.isEmpty()      ? (juce::int64) response.body.getNumBytesAsUTF8()
                                                          : (juce::int64) response.rawBody.getSize();

    juce::String headers;
    headers << "HTTP/1.1 " << response.status << " " << reasonFor (response.status) << "\r\n"
            << "Content-Type: " << response.contentType << "\r\n"
            << "Connection: close\r\n";

    // -2 announces the true size, and 0 or more announces that number whatever is sent. Any other
    // negative value leaves the header out, so the client finds the end by the connection closing.
    if (response.announcedLength == -2)
        headers << "Content-Length: " << bodySize << "\r\n";
    else if (response.announcedLength >= 0)
        headers << "Content-Length: " << response.announcedLength << "\r\n";

    for (const auto& line : response.extraHeaders)
        headers << line << "\r\n";

    headers << "\r\n";

    if (! sendAll (*socket, headers.toRawUTF8(), headers.getNumBytesAsUTF8()))
        return;

    // With a body of 1000 bytes, a stall after 300 sends 300 and a stall after 5000 sends all
    // 1000; both then hold the connection open.
    const auto limit = response.stallAfterBodyBytes >= 0 ? juce::jmin ((juce::int64) response.stallAfterBodyBytes, bodySize)
                                                         : bodySize;

    if (response.generatedBodySize >= 0)
    {
        // One block is sent repeatedly, so a huge body costs only 64 KiB of memory. 150000 bytes
        // go out as 65536, 65536 and 18928.
        std::vector<char> chunk (65536, response.generatedByte);

        for (juce::int64 sent = 0; sent < limit && ! stopping.load();)
        {
            const auto n = (size_t) juce::jmin ((juce::int64) chunk.size(), limit - sent);

            if (! sendAll (*socket, chunk.data(), n))
                return;

            sent += (juce::int64) n;
        }
    }
    else
    {
        sendAll (*socket, bodyData, (size_t) limit);
    }

    if (response.stallAfterBodyBytes >= 0)
        return stallUntilStopped();

    // Let the client read everything before the connection closes.
    socket->waitUntilReady (true, 200);
}
