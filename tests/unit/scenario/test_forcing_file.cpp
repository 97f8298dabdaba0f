// The forcing file: linear in time between rows, a step where two rows share
// a time (the later from that time on), a constant column exactly constant,
// ISO times on the run's clock, and what the checks are told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/forcing_file.h"

using namespace ufp;

namespace {

const std::vector<forcing_column_kind> kinds = {{"tempinit", "K"}, {"vent", "-"}};

forcing_table parsed(const std::string& text, const std::optional<std::string>& origin = {}) {
    forcing_table f;
    std::string error;
    EXPECT_TRUE(parse_forcing_table(
        "f.csv", text, kinds, origin, [](std::size_t, double) { return std::string(); }, f, error))
        << error;
    return f;
}

}  // namespace

TEST(ForcingFile, LinearBetweenRowsAndStepsAtSharedTimes) {
    const forcing_table f = parsed("time (s),vent,tempinit (K)\n"
                                   "0,14.7,298\n"
                                   "60,14.7,298\n"
                                   "60,14.7,273\n"
                                   "100,14.7,283\n");
    ASSERT_EQ(f.columns.size(), 2u);
    EXPECT_EQ(f.columns[0].kind, 1u);  // vent, in the file's order
    EXPECT_EQ(f.columns[1].number, 3);
    EXPECT_EQ(f.line, (std::vector<int>{2, 3, 4, 5}));
    const struct {
        double t, temp;
    } cases[] = {{0, 298}, {59, 298}, {60, 273}, {80, 278}, {90, 280.5}, {100, 283}};
    for (const auto& c : cases) {
        EXPECT_EQ(forcing_at(f, 1, c.t), c.temp) << c.t;
        EXPECT_EQ(forcing_at(f, 0, c.t), 14.7) << c.t;  // exactly the written value
    }
    EXPECT_EQ(forcing_coverage_fault(f, 100), "");
    EXPECT_NE(forcing_coverage_fault(f, 100.5), "");
}

TEST(ForcingFile, IsoTimesFromTheTimeOrigin) {
    const forcing_table f = parsed("time,tempinit\n"
                                   "2026-07-01T06:00:00Z,290\n"
                                   "2026-07-01T07:00:00Z,296\n",
                                   "2026-07-01T06:00:00Z");
    EXPECT_EQ(f.time, (std::vector<double>{0, 3600}));
    EXPECT_EQ(forcing_at(f, 0, 1800), 293);
}

TEST(ForcingFile, EveryValueGoesThroughTheCheck) {
    forcing_table f;
    std::string error;
    std::vector<std::pair<std::size_t, double>> seen;
    auto check = [&](std::size_t k, double v) {
        seen.emplace_back(k, v);
        return v < 0 ? std::string("must be >= 0") : std::string();
    };
    EXPECT_FALSE(parse_forcing_table("f.csv", "time,vent,tempinit\n0,1,2\n5,-3,4\n", kinds, {},
                                     check, f, error));
    EXPECT_EQ(error, "f.csv:3: column 2 (vent): vent -3 must be >= 0");
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, double>>{{1, 1}, {0, 2}, {1, -3}}));
}
