#pragma once
// Widget tests need a QApplication, made before any test of the binary runs
// (a plain QCoreApplication made first could not show widgets).

#include <QApplication>
#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace tovrin::testing {

class WidgetApplication final : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "TovrinTests";
            static char* argv[] = {name, nullptr};
            // Kept for the life of the test process.
            static QApplication* application = new QApplication(argc, argv);
            (void)application;
        }
    }
};

inline ::testing::Environment* const widgetApplication =
    ::testing::AddGlobalTestEnvironment(new WidgetApplication);

// The texts the views show, as the tests compare them.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace tovrin::testing
