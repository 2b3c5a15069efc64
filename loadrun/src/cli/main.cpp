// loadrun: runs storeload and fetchload against a record server (loadcheck, the user's own
// command, or a server already listening in a directory), watches every status line, says how
// each client's run ended and why, and compares with the same run against loadcheck.
#include <cstdio>
#include <exception>

#include "cli/execute.hpp"
#include "cli/options.hpp"
#include "cli/plan.hpp"
#include "engine/end_children.hpp"
#include "util/shown_text.hpp"

int main(int argc, char** argv) {
    using namespace loadrun;
    try {
        options opt;
        if (const auto status = parse_options(argc, argv, opt)) return *status;
        plan p;
        if (const std::string error = make_plan(opt, p); !error.empty()) return fail_setup(error);
        return execute(opt, p);
    } catch (const std::exception& e) {
        end_all_children();
        tell(e.what());
        return EXIT_SETUP;
    }
}
