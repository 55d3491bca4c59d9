#pragma once

#include <QFuture>
#include <QPromise>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

// Runs blocking calls one at a time, in the order given, on a thread of its own, and
// hands each result, or its error with its own type, to a future. Nothing ever waits
// for that thread: a call that never returns holds up only the calls behind it, and a
// worker destroyed meanwhile leaves its thread to end by itself.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    template <typename T>
    QFuture<T> run(std::function<T()> call)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        post([promise, call = std::move(call)] {
            try {
                if constexpr (std::is_void_v<T>)
                    call();
                else
                    promise->addResult(call());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // No call is waiting or running: every call asked for so far has ended.
    bool isIdle() const;

    // Threads of destroyed workers that are still inside a call: the process must end
    // without waiting for them (or for anything they would need on its way out).
    static int threadsLeftRunning();

private:
    struct State;
    void post(std::function<void()> job);
    std::shared_ptr<State> m_state;
};
