#include "sweep/jobs.h"

#include <ostream>

#include "driver/params.h"

namespace ufp {

std::vector<std::string> pair_command(const std::string& exe, const std::filesystem::path& folder,
                                      const sweep_pair& p, const run_options& opt) {
    std::vector<std::string> c = {exe,          "--output-dir", folder.string(), "--signm",
                                  p.signm.text, "--mu",         p.mu.text};
    for (const auto& [name, value] : pair_options(opt, p).sets) {
        c.push_back("--set");
        c.push_back(name + "=" + value);
    }
    // The files of the run by their absolute paths: a job may run elsewhere.
    for (const auto& [box, path] : opt.init) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(path, ec);
        c.push_back("--init");
        c.push_back(std::to_string(box) + "=" + (ec ? path : abs).string());
    }
    if (opt.components) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.components, ec);
        c.push_back("--components");
        c.push_back((ec ? *opt.components : abs).string());
    }
    if (opt.forcing) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(*opt.forcing, ec);
        c.push_back("--forcing");
        c.push_back((ec ? *opt.forcing : abs).string());
    }
    if (opt.full_precision) c.push_back("--full-precision");
    if (opt.netcdf) c.push_back("--netcdf");
    for (const auto& [name, value] : {std::pair{"--time-origin", &opt.time_origin},
                                      std::pair{"--institution", &opt.institution}})
        if (*value) {
            c.push_back(name);
            c.push_back(**value);
        }
    return c;
}

bool print_sweep_jobs(const sweep_plan& plan, const run_options& opt, const std::string& exe,
                      std::ostream& out, std::string& error) {
    auto printable = [&](std::string_view what, std::string_view word) {
        for (const char c : word)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                error = std::string(what) + " " + in_quotes(word) +
                        " holds a control character; it cannot go into a job list";
                return false;
            }
        return true;
    };
    if (!printable("the program path", exe) ||
        !printable("the output directory", plan.dir.string()))
        return false;
    for (const auto& [name, value] : opt.sets)
        if (!printable("the setting", name + "=" + value)) return false;
    std::string text;
    for (std::size_t i = 0; i < plan.pairs.size(); ++i) {
        const sweep_pair& p = plan.pairs[i];
        if (!printable("the value", p.signm.text) || !printable("the value", p.mu.text))
            return false;
        for (const gridded_setting& g : p.settings)
            if (!printable("the value", g.value.text)) return false;
        const std::filesystem::path folder = plan.folder(i);
        text += "mkdir -p " + shell_quote(folder.string()) + " && " +
                shell_line(pair_command(exe, folder, p, opt)) + " > " +
                shell_quote((folder / console_file_name).string()) + "\n";
    }
    out << text << std::flush;
    return true;
}

}  // namespace ufp
