/*
 * Keeps the first answer given and ignores later ones; done_ and answer_ are set before given()
 * wakes the waiters.
 */
#include "Tovrin/PhoneLink/PhoneAnswer.hpp"

namespace tovrin {

void PhoneAnswer::give(std::optional<std::string> answer)
{
    if (done_) {
        return;
    }
    done_ = true;
    answer_ = std::move(answer);
    emit given();
}

QCoro::Task<std::optional<std::string>> PhoneAnswer::wait()
{
    if (!done_) {
        co_await qCoro(this, &PhoneAnswer::given);
    }
    co_return answer_;
}

}  // namespace tovrin
