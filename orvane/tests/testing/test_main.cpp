// The main of every test program: gtest's, run watched (watched_run.hpp).

#include "testing/watched_run.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    return orvane::testing::watched::run(argc, argv, [&] {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    });
}
