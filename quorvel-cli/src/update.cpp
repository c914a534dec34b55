// Changing an existing archive for the adding commands (a, m, u, f), and the d command's
// deletion: both through the engine's update, which replaces the archive only once the changed
// one is complete.
#include <fmt/format.h>

#include "console.hpp"
#include "quorvel/update.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"

namespace tolmo::run {

namespace fs = std::filesystem;

quorvel::UpdateOptions Run::update_options(quorvel::CreateKind kind) const {
    return quorvel::UpdateOptions{usable_password(), engine_level(kind, options.level)};
}

exit::Outcome<quorvel::Report> Run::update_existing(const fs::path& archive,
                                                    quorvel::CreateKind kind,
                                                    const std::vector<quorvel::CreateInput>& inputs,
                                                    quorvel::Progress& progress) {
    if (normal_output())
        console::out(fmt::format("\nUpdating archive {}\n\n", console::path(archive)));
    auto report = quorvel::update::update_entries(archive, inputs, update_options(kind), progress);
    if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::CREATE_ERROR));
    for (const auto& s : report->skipped) warn(fmt::format("cannot open {}: {}", s.name, s.reason));
    return std::move(*report);
}

exit::Outcome<json::Object> Run::delete_from(const fs::path& archive,
                                             const std::vector<std::string>& names) {
    if (normal_output()) {
        std::string lines = fmt::format("\nDeleting from {}\n\n", console::path(archive));
        for (const auto& name : names) {
            std::string line = fmt::format("{:<12}", "Deleting");
            console::name_into(line, name);
            lines += line + '\n';
        }
        console::out(lines);
    }
    quorvel::Progress progress(quiet_progress());
    // The level is only for new members, and a deletion writes none.
    auto report = quorvel::update::delete_members(
        archive, names, update_options(quorvel::CreateKind::Zip), progress);
    if (!report) return exit::fail(exit::Failure::engine(report.error(), exit::FATAL));
    json::Object o;
    o.set("archive", quorvel::utf8::path_text(archive));
    o.set("deleted", json::Value::array_of(names));
    return o;
}

}  // namespace tolmo::run
