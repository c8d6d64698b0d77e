/*
 * Answers version lookups from the version field, recording each requested name before it can
 * throw.
 */
#include "fake_agent_facade.h"

namespace courier::test {

std::string FakeAgentFacade::get_version(std::string_view app) const {
    version_requests.emplace_back(app);
    if (version.empty()) throw std::runtime_error("no version file for " + std::string(app));
    return version;
}

}  // namespace courier::test
