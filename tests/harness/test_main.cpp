// Every test binary runs under the driver stand-in: started without a sim
// root, it starts itself again through the vornsim launcher.
#include <gtest/gtest.h>

#include "stand_in.h"

int main(int argc, char** argv) {
    if (const int failed = vorntest::run_under_stand_in(argc, argv)) {
        return failed;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
