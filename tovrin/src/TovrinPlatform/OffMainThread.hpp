#pragma once
// A call that may wait on another process (the Secret Service above all:
// libsecret waits up to 25 seconds for a keyring that does not answer) runs on
// a pool of its own, and its result comes back to the main thread through the
// event loop, so no window, card or second start waits on it.
//
// `call` runs on a worker and must own all it uses (shared pointers, copies):
// it runs to its end even when nobody waits any more. `landed` runs later on
// the main thread with the result; whatever it touches may have gone meanwhile
// (hold it by QPointer). Both are copied, as the thread pool requires.
//
// The pool's threads live as long as the program: GLib keeps data of its own
// for each thread that calls it and never frees it when the thread ends, and
// the program's end must not wait on a service that does not answer. Once
// `endOffMainThreadCalls` has run (before the application object goes), a
// result that comes back is dropped.

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QThreadPool>

#include <QCoroFuture>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tovrin {

namespace offmain {

// The pool the calls run on; never destroyed.
QThreadPool& pool();

// Runs `post` unless the program has ended its calls, so a result is handed to
// the application object only while it exists.
void land(const std::function<void()>& post);

}  // namespace offmain

// Stops every later result from landing; a call still under way (a service
// that does not answer) is not waited for and ends with the process.
void endOffMainThreadCalls();

template <class Call, class Landed>
void offMainThread(Call call, Landed landed)
{
    using Result = std::invoke_result_t<Call&>;
    QCoreApplication* application = QCoreApplication::instance();
    offmain::pool().start([call = std::move(call), landed = std::move(landed), application]() mutable {
        auto result = std::make_shared<Result>(call());
        offmain::land([&] {
            QMetaObject::invokeMethod(
                application, [landed, result] { landed(std::move(*result)); }, Qt::QueuedConnection);
        });
    });
}

// The same for a coroutine on the main thread, which awaits the result there.
template <class Call>
QCoro::Task<std::invoke_result_t<Call&>> awaitOffMainThread(Call call)
{
    using Result = std::invoke_result_t<Call&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    offMainThread(std::move(call), [promise](Result result) {
        promise->addResult(std::move(result));
        promise->finish();
    });
    co_return co_await future;
}

}  // namespace tovrin
