#include "sandbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Adds a line "TEST: reason" for each skipped test to the file that
// VORKELIN_SKIPPED names, where the test run lists them at its end.
class SkipRecorder : public testing::EmptyTestEventListener {
public:
    explicit SkipRecorder(int fd) : fd_(fd) {}

    void OnTestEnd(const testing::TestInfo& test) override
    {
        const testing::TestResult* result = test.result();
        if (!result->Skipped())
            return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).skipped())
                reason += result->GetTestPartResult(i).message();
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        for (char& c : reason)
            if (c == '\n')
                c = ' ';
        std::string line = std::string(test.test_suite_name()) + "." + test.name() + ": " +
                           (reason.empty() ? "(no reason given)" : reason) + "\n";
        // One write, so that tests run at once do not mix their lines.
        if (write(fd_, line.data(), line.size()) < 0)
            return;
    }

private:
    int fd_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Opened before the sandbox's fresh /tmp can hide a build tree below it.
    if (const char* skipped = getenv("VORKELIN_SKIPPED")) {
        int fd = open(skipped, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder(fd));
    }
    if (!GTEST_FLAG_GET(list_tests) && !enter_sandbox())
        fprintf(stderr, "no private namespaces can be had (%s): the tests that run the program are skipped\n",
            why_no_sandbox().c_str());
    return RUN_ALL_TESTS();
}
