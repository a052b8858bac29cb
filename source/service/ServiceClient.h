#pragma once

#include "ServiceClock.h"
#include "ServiceTypes.h"

#include <atomic>
#include <memory>
#include <mutex>

/** The processor's channel to the vendor's REST service.

    get() and post() block, so they run on worker threads only. Every outcome is a
    ServiceResponse: the server's status and body, or why there was none; its
    toJsonText() is the server's body or one of the fixed error answers. Around each request the client applies the process-wide circuit
    breaker, at most one retry, a rate-limit wait taken from the server's answer
    and a bounded read of the response. The client's mutex guards the base URL
    and the session id and is never held during traffic.

    cancelAllRequests() cancels this client's open streams (a blocked connect or
    read returns at once) and makes its later requests answer "Request cancelled".
    Other clients in the process are not affected.
*/
class ServiceClient
{
public:
    //==============================================================================
    static constexpr int getTimeoutMs = 15000;
    static constexpr int postTimeoutMs = 30000;
    static constexpr int retryPauseMs = 1500;
    static constexpr int rateLimitDefaultPauseMs = 3000;
    static constexpr int rateLimitMaxPauseMs = 60000;
    static constexpr juce::uint32 readDeadlineMs = 30000;
    static constexpr size_t maxBodyBytes = 10485760;
    static constexpr int readChunkBytes = 8192;

    /** The POST paths that are never sent a second time after a server error or a timed-out read. */
    static const juce::StringArray& generationEndpoints();

    //==============================================================================
    explicit ServiceClient (ServiceClock& clock = ServiceClock::system());
    ~ServiceClient();

    /** Trims white space and trailing slashes; an empty result restores the default origin. */
    void setServerUrl (const juce::String& url);
    juce::String getServerUrl() const;

    bool hasSession() const;
    juce::String getSessionId() const;
    void setSessionId (const juce::String& newSessionId);

    /** GET base URL + path (the path starts with "/" and carries an escaped query, if any). */
    ServiceResponse get (const juce::String& path);

    /** POST the object's JSON text to base URL + path. */
    ServiceResponse post (const juce::String& path, const juce::DynamicObject& body);

    /** Cancels this client's requests for good (see the class description). */
    void cancelAllRequests();
    bool isCancelled() const noexcept { return requestsCancelled.load(); }

    //==============================================================================
    /** POST /api/login; on success the client's session id is replaced (an empty id signs out). */
    LoginResult login (const juce::String& username, const juce::String& password);

    /** GET /api/credits: the balance, or -1 when it cannot be read. */
    int fetchCredits();

    /** GET /api/status for a task. */
    TaskStatus fetchTaskStatus (const juce::String& taskId, const juce::String& type);

    //==============================================================================
    /** A stream registered with this client, so cancelAllRequests() aborts it while it
        connects or reads. Unregistered before it is destroyed.
    */
    class Stream
    {
    public:
        Stream (ServiceClient& owner, const juce::URL& url, bool parametersInPostData);
        ~Stream();

        juce::WebInputStream& operator*() noexcept { return *stream; }
        juce::WebInputStream* operator->() noexcept { return stream.get(); }

        /** Connects; true when a response arrived (whatever its status). */
        bool connect();

        /** True once any of the request body was handed to the connection (POST only). */
        bool sentBody() const noexcept { return bodyBytesSent > 0; }

    private:
        struct Progress final : public juce::WebInputStream::Listener
        {
            explicit Progress (Stream& s)
                : owner (s)
            {
            }

            bool postDataSendProgress (juce::WebInputStream&, int bytesSent, int) override
            {
                owner.bodyBytesSent = juce::jmax (owner.bodyBytesSent, bytesSent);
                return true;
            }

            Stream& owner;
        };

        std::unique_ptr<juce::WebInputStream> stream;
        int bodyBytesSent = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Stream)
    };

    //==============================================================================
    /** Reads a whole body: at most maxBodyBytes within readDeadlineMs, stopping early when
        the client is cancelled. Sets aborted when the read did not complete.
    */
    juce::String readResponseBody (juce::InputStream& stream, bool& aborted);

    static int parseRetryAfter (const juce::String& body);
    static juce::String sanitizeHeaderValue (const juce::String& text);
    static juce::String defaultServerUrl();

private:
    ServiceResponse perform (bool isPost, const juce::String& path, const juce::String& bodyText);

    ServiceClock& clock;

    mutable std::mutex lock;
    juce::String serverUrl; // guarded by lock
    juce::String sessionId; // guarded by lock

    std::atomic<bool> requestsCancelled { false };
    juce::WaitableEvent cancelEvent { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ServiceClient)
};
