/*
 * Sends the service's requests and turns the answers into results. login(), fetchCredits() and
 * fetchTaskStatus() go through get() or post() to perform(), which asks the circuit breaker,
 * copies the address and session under the lock, tries at most twice and reports one outcome. The
 * lock covers only those two strings and is not held during network traffic. Cancellation takes
 * three routes together: a flag tested between steps, an event that ends the retry pause, and the
 * registry that interrupts open streams.
 */
#include "ServiceClient.h"

#include "CircuitBreaker.h"
#include "JsonText.h"
#include "RequestRegistry.h"
#include "common/WebUiOrigin.h"

#include <LoomwaveConfig.h>

#include <cmath>
#include <limits>

namespace
{
    /** The fixed message for an error status the server gave no text of its own for. */
    juce::String messageForStatus (int status)
    {
        switch (status)
        {
            case 401: return "Session expired - please login again";
            case 402: return "Payment required - check your subscription";
            case 403: return "Not enough credits or access denied";
            case 404: return "Endpoint not found - update Loomwave to the latest version";
            case 429: return "Too many requests - try again in a moment";
            default: break;
        }

        if (status >= 500 && status <= 599)
            return "Server temporarily unavailable - retrying in the background";

        return "Server error (" + juce::String (status) + ")";
    }

    juce::String makeHeaders (bool isPost, const juce::String& session)
    {
        juce::String headers;

        if (isPost)
            headers << "Content-Type: application/json\r\n";

        headers << "X-Plugin-Version: " << loomwave::config::pluginVersion << "\r\n";

        // A line break inside a session id would start a header of its own, so control characters
        // are removed before it is written.
        if (session.isNotEmpty())
            headers << "X-Session-Id: " << ServiceClient::sanitizeHeaderValue (session) << "\r\n";

        return headers;
    }

    juce::String escapeParameter (const juce::String& text)
    {
        // Escaped as a parameter, so an '&' in the value cannot start another parameter.
        return juce::URL::addEscapeChars (text, true);
    }
} // namespace

//==============================================================================
const juce::StringArray& ServiceClient::generationEndpoints()
{
    // perform() looks for an exact match of the whole path. A POST to one of these is not repeated
    // once the server may have started on it, so a new endpoint that starts work has to be listed
    // here.
    static const juce::StringArray endpoints {
        "/api/generate", "/api/sounds", "/api/cover", "/api/extend-upload", "/api/extend", "/api/mashup",
        "/api/persona", "/api/replace-section", "/api/add-instrumental", "/api/add-vocals", "/api/stems"
    };

    return endpoints;
}

juce::String ServiceClient::defaultServerUrl()
{
    // A workbench on this machine serves the service beside its web UI.
    if (const auto local = WebUiOrigin::getLocalWebUi())
        return *local;

    return loomwave::config::defaultWebUiOrigin;
}

ServiceClient::ServiceClient (ServiceClock& clockToUse)
    : clock (clockToUse),
      serverUrl (defaultServerUrl())
{
}

ServiceClient::~ServiceClient()
{
    // This does not wait for the cancelled calls: those on other threads must have returned before
    // the members are destroyed.
    cancelAllRequests();
}

//==============================================================================
void ServiceClient::setServerUrl (const juce::String& url)
{
    auto trimmed = url.trim();

    // Text made of spaces and slashes only ends up empty, which selects the default address below.
    while (trimmed.isNotEmpty() && trimmed.endsWithChar ('/'))
        trimmed = trimmed.dropLastCharacters (1).trim();

    const std::lock_guard guard (lock);
    serverUrl = trimmed.isNotEmpty() ? trimmed : defaultServerUrl();
}

juce::String ServiceClient::getServerUrl() const
{
    const std::lock_guard guard (lock);
    return serverUrl;
}

bool ServiceClient::hasSession() const
{
    const std::lock_guard guard (lock);
    return sessionId.isNotEmpty();
}

juce::String ServiceClient::getSessionId() const
{
    const std::lock_guard guard (lock);
    return sessionId;
}

void ServiceClient::setSessionId (const juce::String& newSessionId)
{
    const std::lock_guard guard (lock);
    sessionId = newSessionId;
}

void ServiceClient::cancelAllRequests()
{
    // The flag has to be set before the registry is walked. A stream registered before the walk is
    // cancelled by it, and one registered later finds the flag set in its constructor; in the
    // other order a stream could slip between the two.
    requestsCancelled = true;
    cancelEvent.signal();
    RequestRegistry::cancelAll (this);
}

//==============================================================================
ServiceClient::Stream::Stream (ServiceClient& owner, const juce::URL& url, bool parametersInPostData)
    : stream (std::make_unique<juce::WebInputStream> (url, parametersInPostData))
{
    RequestRegistry::add (stream.get(), &owner);

    // A cancellation that happened before registration still has to stop this stream.
    if (owner.isCancelled())
        stream->cancel();
}

ServiceClient::Stream::~Stream()
{
    // The destructor body runs before the members are destroyed, so the registry forgets the
    // pointer while the stream still exists. If cancelAll() is busy with it, this call waits.
    RequestRegistry::remove (stream.get());
}

bool ServiceClient::Stream::connect()
{
    // The listener is a local object, so it has to serve for the duration of this one blocking
    // call only.
    Progress progress (*this);
    return stream->connect (&progress) && ! stream->isError();
}

//==============================================================================
ServiceResponse ServiceClient::get (const juce::String& path)
{
    return perform (false, path, {});
}

ServiceResponse ServiceClient::post (const juce::String& path, const juce::DynamicObject& body)
{
    // The body text is made before anything else, from a copy of the object. The var
    // takes ownership of the copy (it is reference-counted), so it is released into it.
    const auto bodyText = JsonText::toOneLine (juce::var (body.clone().release()));
    return perform (true, path, bodyText);
}

ServiceResponse ServiceClient::perform (bool isPost, const juce::String& path, const juce::String& bodyText)
{
    using Kind = ServiceResponse::Kind;
    // Builds the outcomes that carry no server answer: status 0 and an empty body.
    const auto ended = [isPost] (Kind kind) { return ServiceResponse { kind, 0, {}, isPost }; };

    // Tested once per call, not before the second attempt. A refused call records nothing, so it
    // does not lengthen the time the breaker stays open.
    if (CircuitBreaker::isOpen (clock.getMillisecondCounter()))
        return ended (Kind::breakerOpen);

    juce::String base, sentSession;

    {
        // Copied together so that the address and the session belong to the same moment.
        // sentSession is needed again when a 401 arrives.
        const std::lock_guard guard (lock);
        base = serverUrl;
        sentSession = sessionId;
    }

    auto url = juce::URL (base + path);

    if (isPost)
        url = url.withPOSTData (bodyText);

    const auto headers = makeHeaders (isPost, sentSession);
    // False only for a POST to a generation endpoint. It forbids a repeat after the body was sent,
    // after an aborted read and after a 5xx, but not after a 429 or a connection that failed
    // before the body went out.
    const auto retryable = ! isPost || ! generationEndpoints().contains (path);

    if (requestsCancelled.load())
        return ended (Kind::cancelled);

    int pauseMs = 0;
    int status = 0;
    juce::String body;

    // The first attempt may set pauseMs and continue; whatever the second one meets is final. The
    // breaker is told once per call, so a call that fails twice counts as one failure.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        if (attempt == 2)
        {
            clock.pause (pauseMs, cancelEvent);

            if (requestsCancelled.load())
                return ended (Kind::cancelled);
        }

        status = 0;
        // Each attempt gets a new stream. It belongs to the loop body, so a continue unregisters
        // and destroys it before the pause begins.
        Stream stream (*this, url, isPost);
        stream->withExtraHeaders (headers)
            .withConnectionTimeout (isPost ? postTimeoutMs : getTimeoutMs)
            .withNumRedirectsToFollow (5);

        if (isPost)
            stream->withCustomRequestCommand ("POST");

        const auto connected = stream.connect();

        // Tested before the result of connect(), because a cancelled connection also looks like a
        // failed one and would otherwise be retried or counted against the server.
        if (requestsCancelled.load())
            return ended (Kind::cancelled);

        if (! connected)
        {
            // A request whose body went out but got no answer in time is a timed-out
            // read: a generation request must not be sent twice.
            if (isPost && ! retryable && stream.sentBody())
            {
                CircuitBreaker::recordFailure (clock.getMillisecondCounter());
                return ended (Kind::timedOut);
            }

            // Here either the request may be repeated or its body never went out, so a second
            // attempt is allowed for generation requests too.
            if (attempt == 1)
            {
                pauseMs = retryPauseMs;
                continue;
            }

            CircuitBreaker::recordFailure (clock.getMillisecondCounter());
            return ended (Kind::unreachable);
        }

        status = stream->getStatusCode();

        bool aborted = false;
        body = readResponseBody (*stream, aborted);

        if (requestsCancelled.load())
            return ended (Kind::cancelled);

        if (aborted)
        {
            // By now the server has answered a request it received, so a generation request is not
            // sent again and ends as timed out.
            if (attempt == 1 && retryable)
            {
                pauseMs = retryPauseMs;
                continue;
            }

            CircuitBreaker::recordFailure (clock.getMillisecondCounter());
            return ended (Kind::timedOut);
        }

        if (attempt == 1 && status >= 500 && status <= 599 && retryable)
        {
            pauseMs = retryPauseMs;
            continue;
        }

        // A rate-limited request was turned away, not carried out, so this retry ignores
        // retryable. A second 429 falls through and is returned as the answer.
        if (attempt == 1 && status == 429)
        {
            pauseMs = parseRetryAfter (body);

            // 0 means the body held no usable hint.
            if (pauseMs < 1)
                pauseMs = rateLimitDefaultPauseMs;

            continue;
        }

        break;
    }

    if (status == 401)
    {
        const std::lock_guard guard (lock);

        // Another thread may have logged in while this request was under way. Its newer session
        // must survive a 401 that was meant for the old one.
        if (sessionId == sentSession)
            sessionId.clear();
    }

    if (status >= 500 && status <= 599)
        CircuitBreaker::recordFailure (clock.getMillisecondCounter());
    else if (status > 0)
        CircuitBreaker::recordSuccess();

    return ServiceResponse { Kind::answered, status, body, isPost };
}

juce::String ServiceClient::readResponseBody (juce::InputStream& stream, bool& aborted)
{
    aborted = false;

    juce::MemoryOutputStream data;
    const auto start = clock.getMillisecondCounter();
    juce::HeapBlock<char> chunk ((size_t) readChunkBytes);

    for (;;)
    {
        // The deadline covers the whole body, so a server that sends a few bytes at a time cannot
        // hold the call open for ever. It is tested between reads; a read that blocks is
        // interrupted by cancellation through the registry.
        if (requestsCancelled.load()
            || (juce::uint32) (clock.getMillisecondCounter() - start) > readDeadlineMs)
        {
            aborted = true;
            break;
        }

        if (stream.isExhausted())
            break;

        const auto numRead = stream.read (chunk.get(), readChunkBytes);

        // A read that yields nothing ends the body like a normal end of stream: what has arrived
        // is kept and aborted stays false.
        if (numRead <= 0)
            break;

        // Tested before the write, so the buffer never grows past maxBodyBytes; a body of exactly
        // that size is accepted. perform() handles a larger one like a read that ran out of time.
        if (data.getDataSize() + (size_t) numRead > maxBodyBytes)
        {
            aborted = true;
            break;
        }

        data.write (chunk.get(), (size_t) numRead);
    }

    if (aborted)
        return {};

    return JsonText::decodeUtf8 (data.getData(), data.getDataSize());
}

//==============================================================================
int ServiceClient::parseRetryAfter (const juce::String& body)
{
    const auto parsed = JsonText::parse (body);
    auto* object = parsed.getDynamicObject();

    if (object == nullptr)
        return 0;

    // The first of these keys that holds a number decides. If that number is unusable, the result
    // is 0 and the later keys are not tried.
    for (const auto* key : { "retryAfter", "retry_after", "retryAfterMs" })
    {
        const auto& value = object->getProperty (key);

        // A number written as a string, such as "5", is skipped as well.
        if (! JsonText::isNumber (value))
            continue;

        auto x = (double) value;

        // Under the first two keys, values up to 600 are seconds and larger ones already
        // milliseconds: 5 becomes 5000, 600 becomes 600000, and 1500 stays 1500. The upper limit
        // is applied at the end.
        if (juce::String (key) != "retryAfterMs" && x <= 600.0)
            x *= 1000.0;

        x = std::trunc (x);

        // A negative hint, or one too large for an int, is no usable hint at all.
        if (! (x >= 0.0) || x > (double) std::numeric_limits<int>::max())
            return 0;

        return (int) juce::jmin (x, (double) rateLimitMaxPauseMs);
    }

    return 0;
}

//==============================================================================
juce::String ServiceResponse::serverErrorText() const
{
    if (kind != Kind::answered || status < 400)
        return {};

    const auto parsed = JsonText::parse (body);

    // An object without "error" gives empty text, which makes errorMessage() fall back to the
    // fixed message.
    if (auto* object = parsed.getDynamicObject())
        return object->getProperty ("error").toString();

    return {};
}

juce::String ServiceResponse::errorMessage() const
{
    switch (kind)
    {
        case Kind::breakerOpen: return "Server unreachable (circuit open) - try again shortly";
        case Kind::cancelled: return "Request cancelled";
        case Kind::unreachable: return wasPost ? "Server not reachable - is the server running?" : "Server not reachable";
        case Kind::timedOut: return "Server timed out - try again shortly";
        case Kind::answered: break;
    }

    if (succeeded())
        return {};

    // The server's own message wins over the fixed one for every status.
    const auto own = serverErrorText();
    return own.isNotEmpty() ? own : messageForStatus (status);
}

juce::String ServiceResponse::toJsonText() const
{
    if (succeeded())
        return body;

    // The server's own message is written by the framework's JSON writer; the fixed
    // answers are fixed texts.
    if (const auto own = serverErrorText(); own.isNotEmpty())
    {
        auto answer = std::make_unique<juce::DynamicObject>();
        answer->setProperty ("success", false);
        answer->setProperty ("error", own);
        return JsonText::toOneLine (juce::var (answer.release()));
    }

    // The server's own text is empty here, so errorMessage() returns one of the fixed texts. They
    // hold no quotes or backslashes and can be inserted unescaped; a new fixed text has to keep to
    // that.
    return R"({"success":false,"error":")" + errorMessage() + R"("})";
}

juce::String ServiceClient::sanitizeHeaderValue (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        // Drops the control characters and DEL and keeps everything else, non-ASCII included:
        // "ab\r\nX: 1" becomes "abX: 1".
        if (c >= 32 && c != 127)
            result += juce::String::charToString (c);
    }

    return result;
}

//==============================================================================
LoginResult ServiceClient::login (const juce::String& username, const juce::String& password)
{
    LoginResult result;

    // This object lives on the stack, which works because post() clones it; a reference-counting
    // var must not take hold of it directly.
    juce::DynamicObject body;
    body.setProperty ("username", username);
    body.setProperty ("password", password);

    const auto response = post ("/api/login", body);

    if (! response.succeeded())
    {
        result.error = response.errorMessage();
        return result;
    }

    if (response.body.isEmpty())
    {
        result.error = "Server not reachable";
        return result;
    }

    const auto parsed = JsonText::parse (response.body);
    auto* object = parsed.getDynamicObject();

    if (object == nullptr)
    {
        result.error = "Bad response";
        return result;
    }

    // A missing "success" reads as false, so such an answer is a failed login whose error text may
    // be empty.
    if ((bool) object->getProperty ("success"))
    {
        result.success = true;
        // Cleaned before it is stored, so the caller and this client hold the same text that goes
        // into the header.
        result.sessionId = sanitizeHeaderValue (object->getProperty ("sessionId").toString());
        result.username = object->getProperty ("username").toString();
        // A balance that does not fit an int becomes 0 here and does not spoil the login, whereas
        // fetchCredits() reports -1 for it.
        result.credits = JsonText::toInt (object->getProperty ("credits")).value_or (0);

        setSessionId (result.sessionId);
    }
    else
    {
        result.error = object->getProperty ("error").toString();
    }

    return result;
}

int ServiceClient::fetchCredits()
{
    const auto response = get ("/api/credits");

    // -1 stands for "balance unknown" throughout this method, which keeps it distinct from a real
    // balance of 0.
    if (! response.succeeded() || response.body.isEmpty())
        return -1;

    const auto parsed = JsonText::parse (response.body);
    auto* object = parsed.getDynamicObject();

    if (object == nullptr || object->hasProperty ("error"))
        return -1;

    // "success" is optional: only an answer that has it and sets it to false is refused.
    if (object->hasProperty ("success") && ! (bool) object->getProperty ("success"))
        return -1;

    // Without this test a missing balance would be a void var, convert to 0 and look like an empty
    // account.
    if (! object->hasProperty ("credits"))
        return -1;

    // A balance no int can hold cannot be read.
    return JsonText::toInt (object->getProperty ("credits")).value_or (-1);
}

TaskStatus ServiceClient::fetchTaskStatus (const juce::String& taskId, const juce::String& type)
{
    TaskStatus result;

    auto path = "/api/status?taskId=" + escapeParameter (taskId);

    if (type.isNotEmpty())
        path << "&type=" << escapeParameter (type);

    const auto response = get (path);
    // parsed stays alive to the end of the method because object points into it. After a failed
    // request it is void, so object is null and the early return below is taken with the error
    // already set.
    const auto parsed = response.succeeded() ? JsonText::parse (response.body) : juce::var();
    auto* object = parsed.getDynamicObject();

    if (! response.succeeded())
        result.error = response.errorMessage();
    else if (response.body.isEmpty())
        result.error = "No response";
    else if (object == nullptr)
        result.error = "Bad response";

    if (object == nullptr)
    {
        // The flag comes from the wording, case-sensitively. A 404 without a server text sets it
        // too, since its fixed message contains "not found"; rewording that message would change
        // the result.
        result.taskNotFound = result.error.contains ("not found");
        return result;
    }

    result.status = object->getProperty ("status").toString();
    result.audioUrl = object->getProperty ("audioUrl").toString();
    result.isComplete = (bool) object->getProperty ("isComplete");
    result.hasFailed = (bool) object->getProperty ("hasFailed");
    // A readable answer can still carry an error of its own, which is why the wording is tested
    // again at the end.
    result.error = object->getProperty ("error").toString();

    if (const auto* tracks = object->getProperty ("tracks").getArray())
    {
        for (const auto& element : *tracks)
        {
            // var::isObject() is also true for arrays; only a JSON object is a track.
            if (element.getDynamicObject() == nullptr)
                continue;

            trackEntry track;

            // The table pairs each JSON key with a member pointer, so one loop fills the text
            // fields. A missing key gives empty text.
            for (const auto& [key, member] : trackEntry::stringFields())
                track.*member = element.getProperty (key, {}).toString();

            // A missing duration becomes 0, and one too large for a float is limited.
            track.duration = JsonText::toFloat (element.getProperty ("duration", {}));
            result.tracks.push_back (std::move (track));
        }
    }

    // Anything but an array gives a null pointer here, and the list stays empty.
    if (const auto* images = object->getProperty ("images").getArray())
        for (const auto& image : *images)
            result.images.add (image.toString());

    result.videoUrl = object->getProperty ("videoUrl").toString();

    const auto stems = object->getProperty ("stems");

    // If "stems" is missing or is not an object, the stem fields keep their initial values.
    if (stems.getDynamicObject() != nullptr)
    {
        for (const auto& [key, member] : TaskStatus::stemFields())
            result.*member = stems.getProperty (key, {}).toString();
    }

    result.taskNotFound = result.error.contains ("not found");
    return result;
}
