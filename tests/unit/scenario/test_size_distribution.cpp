// Measured size distributions as a start: the bad-input table shared with
// the Python reader (the same message for the same file), the row taken,
// and the mapping onto the model's bins (number kept, the bins' own
// distribution reproduced, what lies outside dropped with a warning).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <string>

#include <nlohmann/json.hpp>

#include "model_fixture.h"
#include "scenario/size_distribution.h"

using namespace ufp;
namespace fs = std::filesystem;

namespace {

fs::path write(const fs::path& dir, const std::string& text) {
    fs::path p = dir / "obs.csv";
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

}  // namespace

TEST(SizeDistribution, BadInputTableSharedWithThePythonReader) {
    std::ifstream in(std::string(UFP_TEST_DATA) + "/observation_bad_csv.json");
    const nlohmann::json table = nlohmann::json::parse(in);
    ASSERT_GT(table.at("cases").size(), 30u);
    // Messages name the file as given: run in a folder of its own.
    const fs::path dir = test::temp_dir("obs_table");
    const fs::path here = fs::current_path();
    fs::current_path(dir);
    for (const auto& c : table.at("cases")) {
        write(".", c.at("text").get<std::string>());
        size_distribution_series s;
        std::string error;
        EXPECT_FALSE(read_size_distribution_csv("obs.csv", std::nullopt, s, error)) << c.at("text");
        EXPECT_EQ(error, c.at("message").get<std::string>()) << c.at("text");
    }
    fs::current_path(here);
}

TEST(SizeDistribution, RowAtTimeZeroElseTheFirstWithANote) {
    const fs::path dir = test::temp_dir("obs_row");
    size_distribution_series s;
    std::string error;
    ASSERT_TRUE(read_size_distribution_csv(
        write(dir, "time,10,20,sigma_10,sigma_20\n-60,1,2,1,1\n0,3,,1,\n60,5,6,1,1\n"),
        std::nullopt, s, error))
        << error;
    std::vector<std::string> notes;
    initial_scan scan = initial_row(s, notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(scan.time, 0);
    EXPECT_EQ(scan.line, 3);
    EXPECT_EQ(scan.dndlog10dp[0], 3);
    EXPECT_TRUE(std::isnan(scan.dndlog10dp[1]));
    ASSERT_TRUE(
        read_size_distribution_csv(write(dir, "time,10\n30,1\n60,2\n"), std::nullopt, s, error));
    scan = initial_row(s, notes);
    EXPECT_EQ(scan.time, 30);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("obs.csv:2: no row at time 0 s; the first row, at 30 s"),
              std::string::npos)
        << notes[0];
}

TEST(SizeDistribution, MappingKeepsNumberAndReproducesTheBins) {
    // Model edges 10, 20, 40, 80 nm (three bins).
    const std::vector<double> grid = {10, 20, 40, 80};
    // An instrument of four bins per model bin, aligned: every model bin
    // gets exactly its own four.
    initial_scan scan;
    scan.path = "obs.csv";
    for (int k = 0; k <= 12; ++k) scan.edges.push_back(10 * std::pow(2.0, k / 4.0));
    for (int k = 0; k < 12; ++k) {
        scan.diameter.push_back(std::sqrt(scan.edges[k] * scan.edges[k + 1]));
        scan.dndlog10dp.push_back(100.0 * (k + 1));
    }
    std::vector<double> n;
    std::vector<std::string> notes;
    double read = 0;
    std::string error;
    ASSERT_TRUE(map_onto_bins(scan, grid, n, read, notes, error)) << error;
    EXPECT_TRUE(notes.empty());
    const double w = std::log10(2.0) / 4;
    for (int q = 0; q < 3; ++q) {
        double want = 0;
        for (int j = 0; j < 4; ++j) want += 100.0 * (4 * q + j + 1) * w;
        EXPECT_NEAR(n[q], want, 1e-12 * want) << q;
    }
    EXPECT_NEAR(std::accumulate(n.begin(), n.end(), 0.0), read, 1e-13 * read);

    // A coarse instrument, off the model's edges, reaching past the grid
    // and with a missing cell: the part inside the grid is shared by
    // overlap in log10 D, the bins outside are dropped, the uncovered model
    // bin starts empty.
    scan.edges = {5, 8, 16, 32, 50, 100};
    scan.diameter = {6.3, 11.3, 22.6, 40, 70.7};
    scan.dndlog10dp = {7, 1000, 2000, NAN, 50};
    ASSERT_TRUE(map_onto_bins(scan, grid, n, read, notes, error)) << error;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "obs.csv: instrument bins 6.3, 11.3, 70.7 nm are outside the model's "
                        "grid (10 to 80 nm) and are dropped");
    EXPECT_EQ(notes[1], "obs.csv:0: the cells of 40 nm are missing and count as empty");
    const double n2 = 2000 * std::log10(2.0);  // 16..32 nm
    EXPECT_NEAR(n[0], n2 * std::log10(20.0 / 16) / std::log10(2.0), 1e-12 * n2);
    EXPECT_NEAR(n[1], n2 * std::log10(32.0 / 20) / std::log10(2.0), 1e-12 * n2);
    EXPECT_EQ(n[2], 0);
    EXPECT_NEAR(read, n2, 1e-12 * n2);

    scan.edges = {100, 200};
    scan.diameter = {141};
    scan.dndlog10dp = {1};
    notes.clear();
    EXPECT_FALSE(map_onto_bins(scan, grid, n, read, notes, error));
    EXPECT_EQ(error, "obs.csv: every instrument bin is outside the model's grid (10 to 80 nm)");
}
