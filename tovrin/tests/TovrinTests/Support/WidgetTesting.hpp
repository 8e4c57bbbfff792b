#pragma once
// Widget tests need a QApplication, made before any test of the binary runs
// (a plain QCoreApplication made first could not show widgets).

#include <QApplication>

#include <gtest/gtest.h>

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

}  // namespace tovrin::testing
