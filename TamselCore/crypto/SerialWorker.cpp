#include "SerialWorker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {
std::atomic<int> leftRunning{0};
}

struct SerialWorker::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stopping = false;
    bool detached = false;
    std::thread thread;

    // The thread's loop; it owns the state with the worker, so a detached thread keeps it.
    static void loop(std::shared_ptr<State> state)
    {
        std::unique_lock guard(state->lock);
        for (;;) {
            state->wake.wait(guard, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty())
                break;
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            state->busy = true;
            guard.unlock();
            job();
            job = nullptr;
            guard.lock();
            state->busy = false;
        }
        if (state->detached)
            --leftRunning;
    }
};

SerialWorker::SerialWorker() : m_state(std::make_shared<State>())
{
}

SerialWorker::~SerialWorker()
{
    std::unique_lock guard(m_state->lock);
    m_state->stopping = true;
    if (!m_state->thread.joinable())
        return;
    if (!m_state->busy && m_state->jobs.empty()) {
        m_state->wake.notify_all();
        guard.unlock();
        m_state->thread.join();
        return;
    }
    // A call that does not return (a keyring that hangs) must not hold up whoever
    // destroys the worker: the thread ends after its last call, if ever.
    m_state->detached = true;
    ++leftRunning;
    m_state->thread.detach();
}

void SerialWorker::post(std::function<void()> job)
{
    std::lock_guard guard(m_state->lock);
    m_state->jobs.push_back(std::move(job));
    // Started with the first call: a worker that is never used costs no thread.
    if (!m_state->thread.joinable())
        m_state->thread = std::thread(&State::loop, m_state);
    m_state->wake.notify_one();
}

bool SerialWorker::isIdle() const
{
    std::lock_guard guard(m_state->lock);
    return !m_state->busy && m_state->jobs.empty();
}

int SerialWorker::threadsLeftRunning()
{
    return leftRunning.load();
}
