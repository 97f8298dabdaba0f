// The manifest of a run: `ufpbox-run.json` in its output folder says how the
// files beside it were made (program version and source commit, command
// line, run parameters, every setting), what they hold, and how the run
// ended.  It is written when the run starts (status "running") and replaced
// atomically at every end, so that it never shows a torn document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/run_monitor.h"
#include "scenario/file_record.h"

namespace ufp {

// manifest_file_name ("ufpbox-run.json"): output/output.h.

class run_manifest final : public run_monitor {
public:
    run_manifest();
    ~run_manifest() override;
    bool started(const run_start& r, std::string& error) override;
    bool ended(const run_end& r, std::string& error) override;
    bool records_end() const override { return true; }

private:
    struct document;
    std::unique_ptr<document> doc_;
};

// The settings of a run as the manifest records them: one JSON object, keys
// in the order of the settings table.
std::string settings_json(const mod_phys& s, const driver_settings& d);

// The manifest's "inputs": one {role, path, size, sha256} per file the run
// read (an empty list for none), and the records read back from it.
nlohmann::ordered_json inputs_object(const std::vector<file_record>* inputs);
std::vector<file_record> inputs_of(const nlohmann::ordered_json& list);

// What a manifest on disk says, as far as resuming a sweep needs it.
struct manifest_summary {
    std::string status, version, commit, run_id, signm_text, mu_text, message;
    std::string settings;  // the settings object, serialised as settings_json does
    bool full_precision = false, netcdf = false;
    int exit_status = -1;  // -1 while running
    double wall_time_s = 0;
    std::int64_t substeps_main = 0, substeps_second = 0;
    std::vector<unit_record_info> files;  // paths inside the folder
    std::vector<file_record> inputs;      // the files the run read
};

// Reads `folder`/ufpbox-run.json.  False with `error` when it is missing or
// not a manifest.
bool read_manifest(const std::filesystem::path& folder, manifest_summary& out, std::string& error);

}  // namespace ufp
