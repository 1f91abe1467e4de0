#include "UsableCpus.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct QuotaCase {
    const char* name;
    std::string_view cpu_max;
    unsigned cpus;
};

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

TEST(UsableCpusTest, IsAtLeastOne)
{
    EXPECT_GE(varnquery::usable_cpus(), 1u);
}

} // namespace
