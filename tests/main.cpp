#include "sandbox.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests) && !enter_sandbox())
        fprintf(stderr, "no private namespaces can be had: the tests that run the program are skipped\n");
    return RUN_ALL_TESTS();
}
