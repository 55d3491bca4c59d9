#pragma once

#include "sync/ErrorMessage.h"

#include <QCoroTask>
#include <exception>
#include <memory>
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
// A task that ends after its record is gone (its test row ended first) tells nobody.
template <typename T>
struct Running {
    bool done = false;
    std::exception_ptr error;

    Running() = default;
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running() { *m_alive = false; }

    void start(QCoro::Task<T> task) { run(this, m_alive, std::move(task)); }
    static QCoro::Task<void> run(Running *self, std::shared_ptr<bool> alive, QCoro::Task<T> task)
    {
        std::exception_ptr error;
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        if (!*alive)
            co_return;
        self->error = error;
        self->done = true;
    }
    // The sentence a person would read for its failure, or nothing.
    QString message() const { return error ? errorMessage(error) : QString(); }

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
