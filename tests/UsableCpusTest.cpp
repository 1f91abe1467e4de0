/*
 * Checks the CPU count worked out from cgroup v2 quotas, where 0 means that no limit was found.
 * The table cases hand the text of a single cpu.max to the parser; the last test writes a small
 * tree of such files and asks for the count of several cgroup paths in it. There the tightest
 * limit between the named cgroup and the root must win.
 */
#include "UsableCpus.h"
#include "TileMaker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

struct QuotaCase {
    const char* name;
    std::string_view cpu_max;
    unsigned cpus;
};

// A full text holds a quota and then its period, and the count is their quotient rounded up:
// 150000 / 100000 = 1.5 gives 2, and 5000 / 100000 = 0.05 gives 1, not 0.
const QuotaCase quota_cases[] = {
    {"NoLimit", "max 100000\n", 0},
    {"TwoWhole", "200000 100000\n", 2},
    {"PartRoundsUp", "150000 100000\n", 2},
    {"LessThanOne", "5000 100000\n", 1},
    {"OtherPeriod", "400000 50000", 8},
    {"Empty", "", 0},
    {"NoPeriod", "200000", 0},
    {"ZeroPeriod", "200000 0\n", 0},
    {"Garbage", "lots of time\n", 0},
};

class UsableCpusQuotaTest : public testing::TestWithParam<QuotaCase> {};

TEST_P(UsableCpusQuotaTest, CountsTheCpusTheQuotaAllows)
{
    EXPECT_EQ(varnquery::cpus_of_quota(GetParam().cpu_max), GetParam().cpus);
}

INSTANTIATE_TEST_SUITE_P(Quotas, UsableCpusQuotaTest, testing::ValuesIn(quota_cases),
                         [](const testing::TestParamInfo<QuotaCase>& param) {
                             return std::string(param.param.name);
                         });

void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any lookup reads it.
    std::ofstream(file) << text;
}

TEST(UsableCpusTest, TightestQuotaOfTheCgroupAndThoseAboveIt)
{
    const varnquery::test_support::TempDir root;
    write_text(root.path() / "cpu.max", "max 100000\n");
    write_text(root.path() / "box" / "cpu.max", "250000 100000\n");
    write_text(root.path() / "box" / "job" / "cpu.max", "max 100000\n");
    write_text(root.path() / "box" / "job" / "step" / "cpu.max", "800000 100000\n");
    const struct {
        const char* self_cgroup;
        unsigned cpus;
    } cases[] = {
        {"0::/box/job\n", 3},       // the parent's 2.5, rounded up
        {"0::/box/job/step\n", 3},  // a looser child does not lift it
        {"0::/\n", 0},              // the root sets no limit
        {"0::/elsewhere\n", 0},     // no cpu.max files at all
        {"4:memory:/box/job\n", 0}, // cgroup v1 only
        {"", 0},
        {"12:cpu:/x\n0::/box\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self_cgroup);
        EXPECT_EQ(varnquery::cpus_of_cgroup(c.self_cgroup, root.str()), c.cpus);
    }
}

} // namespace
