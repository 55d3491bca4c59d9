#pragma once

#include "sync/ErrorMessage.h"

#include <QCoroTask>
#include <exception>
#include <optional>

// Runs the task to its end in a nested event loop and returns its result or rethrows
// its error (QCoro::waitFor alone would wait forever on a task that throws).
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(run());
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto run = [&]() -> QCoro::Task<void> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
        };
        QCoro::waitFor(run());
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Runs a task on its own, for a test that goes on while it waits, and keeps how it ended.
template <typename T>
struct Running {
    bool done = false;
    std::exception_ptr error;

    void start(QCoro::Task<T> task) { run(this, std::move(task)); }
    static QCoro::Task<void> run(Running *self, QCoro::Task<T> task)
    {
        try {
            co_await std::move(task);
        } catch (...) {
            self->error = std::current_exception();
        }
        self->done = true;
    }
    // The sentence a person would read for its failure, or nothing.
    QString message() const { return error ? errorMessage(error) : QString(); }
};
