#pragma once

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <openssl/crypto.h>
#include <optional>

// A result or the error that replaced it, carried back from a worker thread with its
// own type (QtConcurrent would wrap it in QUnhandledException).
template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs the work on the thread pool; unpack() gives its result on the awaiting thread.
// Argon2id takes long enough to freeze the window, so it never runs on the main thread.
template <typename T, typename Work>
QFuture<WorkerOutcome<T>> offMainThread(Work work)
{
    return QtConcurrent::run([work = std::move(work)] {
        WorkerOutcome<T> result;
        try {
            result.value.emplace(work());
        } catch (...) {
            result.error = std::current_exception();
        }
        // Frees this pool thread's OpenSSL state now: a pool thread can outlive the
        // library's own clean-up at exit, which then leaves that state behind.
        OPENSSL_thread_stop();
        return result;
    });
}

template <typename T>
T unpack(const WorkerOutcome<T> &outcome)
{
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return *outcome.value;
}
