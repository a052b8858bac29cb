/*
 * Turns libsecret's asynchronous calls into blocking ones that store, look up and delete one
 * password. An operation first takes a Turn, which admits one caller in the process at a time, and
 * then creates a BoundedCalls, whose private main context it iterates until the libsecret callback
 * fills in a Completion. A deadline and the caller's Cancellation both end up cancelling the same
 * inner GCancellable, and classify() sorts the resulting error into the outcome to report. When
 * the store gives no durable result, store() leaves the password in the process's memory, and
 * lookup() falls back to that copy when the store yields no password.
 */
#include "SecretStore.h"
#include "SecretStoreMemory.h"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace loomwave::platform::SecretStore
{
    // The header only declares this type, so the constructor and destructor of Cancellation are
    // defined below it, where std::unique_ptr can see the complete type.
    struct Cancellation::Native
    {
        GCancellable* cancellable = g_cancellable_new();
    };

    Cancellation::Cancellation()
        : native (std::make_unique<Native>())
    {
    }

    Cancellation::~Cancellation()
    {
        g_object_unref (native->cancellable);
    }

    void Cancellation::cancel()
    {
        // Connected handlers run inside this call, on the cancelling thread. One of them locks the
        // queue's mutex, so a caller that already holds that mutex would deadlock. Nothing here
        // resets the GCancellable, which is why a cancellation also covers later calls made with
        // the same object.
        g_cancellable_cancel (native->cancellable);
    }
    bool Cancellation::isCancelled() const
    {
        return g_cancellable_is_cancelled (native->cancellable) != FALSE;
    }

    namespace
    {
        constexpr const char* applicationName = "Loomwave";

        const SecretSchema* getSchema()
        {
            // Entries are matched by the schema name as well as by their attributes, so changing
            // the name or an attribute key would make passwords already saved impossible to find.
            // The static storage keeps the schema valid for a call that outlives the function that
            // began it.
            static const SecretSchema schema {
                "com.loomwave.Credentials",
                SECRET_SCHEMA_NONE,
                {
                    { "application", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { "username", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
                },
                0,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr
            };

            return &schema;
        }

        /** How one asynchronous libsecret call ended. */
        struct Completion
        {
            bool done = false;
            GAsyncResult* result = nullptr;
        };

        /** What the calls of this process are doing (see getActivity()). */
        struct Counters
        {
            // Atomic, so that getActivity() can read them without taking the queue's mutex.
            std::atomic<int> started { 0 }, waiting { 0 }, underWay { 0 };
        };

        Counters& counters()
        {
            static Counters c;
            return c;
        }

        /** Calls to the store run one at a time in the process (the entry is one). */
        struct Queue
        {
            std::mutex mutex;
            std::condition_variable changed;
            bool busy = false; // guarded by mutex
        };

        Queue& queue()
        {
            static Queue q;
            return q;
        }

        /** A call's turn at the store. Waiting for it ends at the time limit, or at once when
            the call's Cancellation is cancelled (an instance being removed never waits for
            another instance's call, an unlock prompt say, to end).
        */
        class Turn
        {
        public:
            // Ends in one of two states: held is true and the queue is marked busy, or held is
            // false and the destructor has nothing to undo. Callers must check isHeld() before
            // they touch the store.
            Turn (Cancellation& cancellation, int timeoutMs)
            {
                // Counted before the cancellation check, so a call that was cancelled beforehand
                // and never queues is included.
                ++counters().started;

                auto* cancellable = cancellation.getNative().cancellable;

                if (g_cancellable_is_cancelled (cancellable))
                    return;

                // Cancelling wakes the wait below; the handler runs on the cancelling thread.
                const auto handler = g_cancellable_connect (cancellable, G_CALLBACK (+[] (GCancellable*, gpointer) {
                                                                auto& q = queue();
                                                                // Taking the mutex closes a gap: without it, the
                                                                // notification could fall between a waiter's test of
                                                                // the condition and its going to sleep, and the
                                                                // waiter would sleep on until its time limit.
                                                                const std::lock_guard lock (q.mutex);
                                                                q.changed.notify_all();
                                                            }),
                                                            nullptr, nullptr);

                {
                    // The handler is connected before this lock is taken, because
                    // g_cancellable_connect runs it at once if the cancellation has just happened,
                    // and it locks the same mutex.
                    auto& q = queue();
                    std::unique_lock lock (q.mutex);
                    ++counters().waiting;

                    // The condition is tested before any sleep, so with a limit of 0 or less a
                    // free store is still taken, while a busy one is given up immediately.
                    const auto free = q.changed.wait_for (lock, std::chrono::milliseconds (juce::jmax (0, timeoutMs)), [&] {
                        return ! q.busy || g_cancellable_is_cancelled (cancellable);
                    });

                    --counters().waiting;
                    // The wait also succeeds on cancellation, possibly while another call is still
                    // busy, so its result alone does not grant the turn.
                    held = free && ! q.busy && ! g_cancellable_is_cancelled (cancellable);

                    if (held)
                    {
                        q.busy = true;
                        ++counters().underWay;
                    }
                }

                // Outside the lock: disconnecting waits for a handler running on another thread.
                g_cancellable_disconnect (cancellable, handler);
            }

            ~Turn()
            {
                if (! held)
                    return;

                auto& q = queue();
                const std::lock_guard lock (q.mutex);
                q.busy = false;
                --counters().underWay;
                // Wakes all waiters, not one: a single wake-up could go to a waiter that has just
                // been cancelled, which takes no turn and passes nothing on, leaving the others
                // asleep beside a free store.
                q.changed.notify_all();
            }

            bool isHeld() const noexcept { return held; }

        private:
            bool held = false;

            JUCE_DECLARE_NON_COPYABLE (Turn)
        };

        /** Runs asynchronous libsecret calls on this (worker) thread's own main context, so
            each can be cut short: by the deadline, or by the caller's Cancellation from
            another thread. libsecret reports a cut-short call as cancelled; one that does
            not react (a prompt nobody answers, say) is abandoned a moment later.
        */
        class BoundedCalls
        {
        public:
            // The loop wakes about every 100 ms, so a call that ignores its cancellation is
            // abandoned some 500 to 600 ms after wait() first sees it cut short.
            static constexpr juce::uint32 tickMs = 100, graceMs = 500;

            // Must be created and destroyed on the same thread, since the context is pushed on and
            // popped from that thread's own stack. If the external cancellable is already
            // cancelled, connecting to it runs the handler at once, and the calls made here start
            // out cancelled.
            BoundedCalls (Cancellation& external, int timeoutMs)
                : context (g_main_context_new()),
                  cancellable (g_cancellable_new()),
                  externalCancellable (external.getNative().cancellable),
                  deadline (juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs))
            {
                // GIO delivers a call's callback to the context that was the thread's default when
                // the call began. This push therefore has to come before any libsecret call; it
                // makes onReady run inside wait() on this thread, so a Completion needs no lock.
                g_main_context_push_thread_default (context);

                // The external cancellation reaches every call made here.
                link = g_cancellable_connect (externalCancellable, G_CALLBACK (+[] (GCancellable*, gpointer own) {
                                                  g_cancellable_cancel (static_cast<GCancellable*> (own));
                                              }),
                                              cancellable, nullptr);

                // Wakes the loop regularly, so the deadline is noticed whatever the call does.
                ticker = g_timeout_source_new (tickMs);
                g_source_set_callback (
                    ticker, +[] (gpointer self) -> gboolean {
                        static_cast<BoundedCalls*> (self)->checkDeadline();
                        return G_SOURCE_CONTINUE;
                    },
                    this, nullptr);
                // Attached to the private context because that is the one wait() iterates; a
                // timeout on the global default context would not wake it.
                g_source_attach (ticker, context);
            }

            ~BoundedCalls()
            {
                g_source_destroy (ticker);
                g_source_unref (ticker);
                // Disconnecting waits for a handler that is running on another thread. It has to
                // come before the unref below, or that handler could cancel an object already
                // freed.
                g_cancellable_disconnect (externalCancellable, link);
                g_object_unref (cancellable);
                g_main_context_pop_thread_default (context);
                g_main_context_unref (context);
            }

            GCancellable* getCancellable() const noexcept { return cancellable; }
            bool wasCutShort() const { return g_cancellable_is_cancelled (cancellable) != FALSE; }

            static void onReady (GObject*, GAsyncResult* result, gpointer user)
            {
                auto* completion = static_cast<Completion*> (user);
                // The result is only lent for the duration of the callback. The reference taken
                // here keeps it for the finish function, and CompletionHolder drops it.
                completion->result = G_ASYNC_RESULT (g_object_ref (result));
                completion->done = true;
            }

            /** Iterates the context until the call completes; nullptr when it was abandoned
                (its completion is then leaked rather than touched after this returns).
            */
            Completion* wait (Completion* completion)
            {
                // A call that completes during the grace period is still returned as completed, so
                // its result gets released and classify() reports the cut.
                while (! completion->done)
                {
                    checkDeadline();

                    if (wasCutShort())
                    {
                        const auto now = juce::Time::getMillisecondCounter();

                        // The first pass that sees the cut only notes the time, and iteration goes
                        // on so that libsecret can deliver its cancelled result.
                        if (cutShortAt == 0)
                            cutShortAt = now;
                        else if (now - cutShortAt >= graceMs)
                            return nullptr;
                    }

                    // Blocks until some source is ready; the ticker limits how long that takes,
                    // even when the call itself stays silent.
                    g_main_context_iteration (context, TRUE);
                }

                return completion;
            }

        private:
            void checkDeadline()
            {
                // The signed difference stays right when the millisecond counter wraps. With a
                // start at 0xFFFFFFF0 and a limit of 100, the deadline is 0x54; at 0xFFFFFFF8 the
                // difference is -92, so time is left, where a plain comparison would already call
                // it expired.
                if ((juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
                    g_cancellable_cancel (cancellable);
            }

            GMainContext* context;
            // Private to this object, so a passed deadline ends these calls without cancelling the
            // caller's Cancellation.
            GCancellable* cancellable;
            // Borrowed without a reference: the Cancellation must outlive this object.
            GCancellable* externalCancellable;
            gulong link = 0;
            GSource* ticker = nullptr;
            // Set once and shared by every call made through this object, so the clearing, the
            // storing and the collection check in store() draw on one time budget.
            const juce::uint32 deadline;
            juce::uint32 cutShortAt = 0;
        };

        /** Frees a finished call's result, or leaves an abandoned call's state alone. */
        struct CompletionHolder
        {
            // A plain pointer, because an abandoned call still holds it as its user data. Start
            // the call right after creating the holder: one whose call never completes is not
            // freed.
            Completion* completion = new Completion();

            ~CompletionHolder()
            {
                if (completion->done)
                {
                    g_object_unref (completion->result);
                    delete completion;
                }
            }
        };

        /** The error's kind: nothing, a call cut short, or an answer from the service. */
        enum class ErrorKind
        {
            none,
            cutShort,
            noService,
            serviceError
        };

        // Takes ownership of the error and frees it, so callers must not use it afterwards.
        ErrorKind classify (GError* error, const BoundedCalls& calls)
        {
            if (error == nullptr)
                return ErrorKind::none;

            // The cut is tested first, because an interrupted call may surface as some other
            // error. After that, D-Bus, I/O and spawn errors count as no service having answered,
            // and any remaining domain as a refusal by the service.
            const auto kind = calls.wasCutShort() || g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                                ? ErrorKind::cutShort
                            : error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR
                                ? ErrorKind::noService
                                : ErrorKind::serviceError;

            g_error_free (error);
            return kind;
        }

        bool clearEntry (BoundedCalls& calls, ErrorKind& kind)
        {
            CompletionHolder holder;
            // Only the application attribute is given, so the entry matches whatever user name it
            // carries.
            secret_password_clear (getSchema(), calls.getCancellable(), &BoundedCalls::onReady, holder.completion,
                                   "application", applicationName, nullptr);

            if (calls.wait (holder.completion) == nullptr)
            {
                kind = ErrorKind::cutShort;
                return false;
            }

            GError* error = nullptr;
            // The return value tells whether something was deleted and is ignored on purpose:
            // finding no entry sets no error and counts as success, which a first store() relies
            // on.
            secret_password_clear_finish (holder.completion->result, &error);
            kind = classify (error, calls);
            return kind == ErrorKind::none;
        }

        /** True when the default collection keeps its items across restarts (it is not
            the in-memory "session" collection).
        */
        bool defaultCollectionIsDurable (BoundedCalls& calls)
        {
            CompletionHolder holder;
            secret_collection_for_alias (nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, calls.getCancellable(),
                                         &BoundedCalls::onReady, holder.completion);

            // Every doubtful case, whether a cut, an error or no default collection, answers
            // false, so that store() keeps a copy in memory as well.
            if (calls.wait (holder.completion) == nullptr)
                return false;

            GError* error = nullptr;
            auto* collection = secret_collection_for_alias_finish (holder.completion->result, &error);

            if (error != nullptr)
                g_error_free (error);

            if (collection == nullptr)
                return false;

            const juce::String path (g_dbus_proxy_get_object_path (G_DBUS_PROXY (collection)));
            g_object_unref (collection);
            // A path ending in "/collection/session" gives false, one ending in
            // "/collection/login" gives true.
            return ! path.endsWith ("/session");
        }
    } // namespace

    StoreOutcome store (const juce::String& username, const juce::String& password, Cancellation& cancellation, int timeoutMs)
    {
        const auto keepInMemory = [&] (StoreOutcome outcome) {
            memory::keep (username, password);
            return outcome;
        };

        // Declared before the BoundedCalls and so destroyed after it: the next caller gets its
        // turn only once this call's context is torn down.
        const Turn turn (cancellation, timeoutMs);

        if (! turn.isHeld())
            return keepInMemory (StoreOutcome::timedOut);

        BoundedCalls calls (cancellation, timeoutMs);

        // One entry only: whatever user name was stored before goes first.
        auto kind = ErrorKind::none;

        if (! clearEntry (calls, kind))
            return keepInMemory (kind == ErrorKind::cutShort    ? StoreOutcome::timedOut
                                 : kind == ErrorKind::noService ? StoreOutcome::keptInMemoryOnly
                                                                : StoreOutcome::refused);

        const auto label = juce::String (applicationName) + " sign-in (" + username + ")";
        CompletionHolder holder;
        // The user name is saved as an attribute because lookup() matches on it; the label is only
        // for display.
        secret_password_store (getSchema(), SECRET_COLLECTION_DEFAULT, label.toRawUTF8(), password.toRawUTF8(),
                               calls.getCancellable(), &BoundedCalls::onReady, holder.completion,
                               "application", applicationName, "username", username.toRawUTF8(), nullptr);

        if (calls.wait (holder.completion) == nullptr)
            return keepInMemory (StoreOutcome::timedOut);

        GError* error = nullptr;
        secret_password_store_finish (holder.completion->result, &error);
        kind = classify (error, calls);

        // The previous entry is already gone at this point, so after a failure the copy in memory
        // is what later lookups can find.
        if (kind != ErrorKind::none)
            return keepInMemory (kind == ErrorKind::cutShort    ? StoreOutcome::timedOut
                                 : kind == ErrorKind::noService ? StoreOutcome::keptInMemoryOnly
                                                                : StoreOutcome::refused);

        if (! defaultCollectionIsDurable (calls))
            return keepInMemory (StoreOutcome::keptInMemoryOnly);

        // An earlier call may have left an older password in memory; lookup() would return it
        // whenever the store fails to answer.
        memory::forget();
        return StoreOutcome::storedDurably;
    }

    LookupOutcome lookup (const juce::String& username, juce::String& password, Cancellation& cancellation, int timeoutMs)
    {
        // Tried on each path where the store yields no password. The password argument is written
        // only when the outcome is found.
        const auto fromMemory = [&] (LookupOutcome otherwise) {
            if (const auto held = memory::lookup (username))
            {
                password = *held;
                return LookupOutcome::found;
            }

            return otherwise;
        };

        const Turn turn (cancellation, timeoutMs);

        if (! turn.isHeld())
            return fromMemory (LookupOutcome::timedOut);

        BoundedCalls calls (cancellation, timeoutMs);
        CompletionHolder holder;
        secret_password_lookup (getSchema(), calls.getCancellable(), &BoundedCalls::onReady, holder.completion,
                                "application", applicationName, "username", username.toRawUTF8(), nullptr);

        if (calls.wait (holder.completion) == nullptr)
            return fromMemory (LookupOutcome::timedOut);

        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish (holder.completion->result, &error);
        // Classified even when no secret came back, since a null secret without an error means the
        // store answered and has no such entry.
        const auto kind = classify (error, calls);

        if (secret == nullptr)
            return fromMemory (kind == ErrorKind::none       ? LookupOutcome::notFound
                               : kind == ErrorKind::cutShort ? LookupOutcome::timedOut
                                                             : LookupOutcome::unavailable);

        password = juce::String::fromUTF8 (secret);
        // The juce::String above holds its own copy; this function wipes libsecret's buffer before
        // freeing it.
        secret_password_free (secret);
        return LookupOutcome::found;
    }

    bool remove (Cancellation& cancellation, int timeoutMs)
    {
        // Done before waiting for a turn, so the copy is dropped even when the turn never comes.
        memory::forget();

        const Turn turn (cancellation, timeoutMs);

        if (! turn.isHeld())
            return false;

        BoundedCalls calls (cancellation, timeoutMs);
        auto kind = ErrorKind::none;
        return clearEntry (calls, kind);
    }

    Activity getActivity()
    {
        // Three separate reads, not one snapshot: a call that gets its turn between the second and
        // the third is counted both as waiting and as under way.
        return { counters().started.load(), counters().waiting.load(), counters().underWay.load() };
    }
} // namespace loomwave::platform::SecretStore
