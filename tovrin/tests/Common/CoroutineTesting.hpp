#pragma once
// Runs a QCoro task to its end in a nested event loop and hands back its
// value or the exception it ended with.

#include <QCoreApplication>
#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace tovrin::testing {

inline void ensureCoreApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "TovrinTests";
        static char* argv[] = {name, nullptr};
        // Kept for the life of the test process.
        static QCoreApplication* application = new QCoreApplication(argc, argv);
        (void)application;
    }
}

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    bool finished = false;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> settle(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.finished = true;
        } else {
            outcome.value = co_await task;
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// QCoro::waitFor never returns when the awaited task throws, so the task is
// settled first. Tasks start at once: call ensureCoreApplication() before
// making one that waits on a timer.
template <typename T>
Outcome<T> runToEnd(QCoro::Task<T> task)
{
    ensureCoreApplication();
    return QCoro::waitFor(settle(std::move(task)));
}

// The same for a task made by `make`, called once the application exists: a task that waits on
// a timer or a socket from its first step needs the application before it starts.
template <typename Make>
    requires std::is_invocable_v<Make>
auto runToEnd(Make make)
{
    ensureCoreApplication();
    return QCoro::waitFor(settle(make()));
}

}  // namespace tovrin::testing
