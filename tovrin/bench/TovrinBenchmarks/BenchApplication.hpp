#pragma once
// The one Qt application of the benchmark program, made by the first
// benchmark that needs it: a QApplication (widgets are measured too) on the
// offscreen platform unless another is asked for.

#include <QApplication>

namespace tovrin::bench {

inline void ensureApplication()
{
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "tovrin_bench";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

}  // namespace tovrin::bench
