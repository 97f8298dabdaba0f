#include "python/collector.h"

#include <ostream>
#include <sstream>

#include "driver/driver.h"
#include "driver/settings_table.h"

namespace ufp {

bool run_collector::started(const run_start& r, std::string& error) {
    rec_.started = true;
    rec_.signm = r.state.signm;
    rec_.mu = r.state.mu;
    for (const setting_entry& e : settings_table())
        rec_.settings.push_back(
            {e.name, e.type == setting_type::integer, setting_value(e, r.settings, r.driver)});
    if (check_only_) {
        error = checked;
        return false;
    }
    if (counts_) {
        counts_->steps_planned += r.settings.ntraj;
        ++counts_->started;
    }
    r.output.add_observer(this);
    return true;
}

void run_collector::stepped(const mod_phys&, std::int64_t, std::int64_t) {
    if (counts_) ++counts_->steps_done;
}

bool run_collector::ended(const run_end& r, std::string&) {
    rec_.end = r;
    return true;
}

bool run_collector::on_output(output_stage stage, const mod_phys& s, std::string&) {
    if (!rec_.grid) rec_.grid = take_grid_snapshot(s);
    (stage == output_stage::main ? rec_.main : rec_.second)
        .push_back(take_stage_snapshot(stage, s));
    return true;
}

run_record run_in_memory(const run_pair& pair,
                         const std::vector<std::pair<std::string, std::string>>& sets,
                         const std::atomic<int>* stop, bool check_only, run_counts* counts) {
    run_record rec;
    run_collector collector(rec, check_only, counts);
    run_options opt;
    opt.sets = sets;
    opt.sets.insert(opt.sets.end(), pair.sets.begin(), pair.sets.end());
    for (const auto& [box, path] : pair.init) opt.init.emplace_back(box, path);
    if (pair.components) opt.components = *pair.components;
    if (pair.forcing) opt.forcing = *pair.forcing;
    opt.write_text = false;
    opt.monitors.push_back(&collector);
    opt.stop = stop;
    std::ostream console(nullptr);  // the console lines are dropped
    std::ostringstream errors;
    rec.status = run_one(pair.signm ? pair.signm->c_str() : nullptr,
                         pair.mu ? pair.mu->c_str() : nullptr, opt, console, errors);
    rec.errors = errors.str();
    return rec;
}

}  // namespace ufp
