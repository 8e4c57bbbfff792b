#pragma once
// Helpers of the tests that drive the workspace pages by object name: run the
// event loop, find a named control, read back the record a page stored.

#include "TovrinModel/RecordCoding.hpp"
#include "TovrinModel/UserDefaults.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace tovrin::testing {

// A few rounds of events, the deferred deletions among them.
inline void processEvents()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The child of `root` with that object name; a failure of the test when there is none.
template <typename T>
T* find(QObject& root, const QString& name)
{
    auto* found = root.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
}

// The record stored under `key`, decoded; a failure of the test when it is
// missing or cannot be read.
template <typename Record>
std::optional<Record> storedRecord(const UserDefaults& defaults, std::string_view key)
{
    const auto data = defaults.dataValue(key);
    EXPECT_TRUE(data.has_value()) << key;
    if (!data) {
        return std::nullopt;
    }
    auto decoded =
        coding::decodeDocument<Record>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    EXPECT_TRUE(decoded.has_value()) << key;
    return decoded ? std::optional<Record>(std::move(*decoded)) : std::nullopt;
}

}  // namespace tovrin::testing
