// The main of every test program: gtest's, run watched (watched_run.hpp).

#include "testing/watched_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    return orvane::testing::watched::run(argc, argv, [&] {
        ::testing::InitGoogleTest(&argc, argv);
        const int status = RUN_ALL_TESTS();
        // What ctest takes for a skipped suite (cmake/TestSuites.cmake): not one test ran or
        // failed, and some skipped.
        const auto& run = *::testing::UnitTest::GetInstance();
        if (run.successful_test_count() == 0 && run.failed_test_count() == 0 && run.skipped_test_count() > 0) {
            std::printf("Every test of this run skipped.\n");
            std::fflush(stdout);
        }
        return status;
    });
}
