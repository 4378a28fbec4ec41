// What a caller reads out of a server-info message, and the library's version.
#include <string_view>

#include "demo_internal.h"

namespace demo_impl {
namespace {

constexpr size_t MODEL_NAME_PREFIX = 5;  // "maps/" before the level's own name

// The first model name (the entry after the level title, which follows the
// head of any form, demo_server_info_head_of) less its first five
// characters, up to its first '.'; nothing outside the payload is looked at.
std::string_view level_name_of(const demo_message& server_info) {
    const size_t head = demo_server_info_head_of(server_info.data, server_info.size).size;
    if (!server_info.data || head == 0 || server_info.size <= head) return {};
    const std::string_view payload(reinterpret_cast<const char*>(server_info.data), server_info.size);
    const size_t title_end = payload.find('\0', head);
    if (title_end == std::string_view::npos) return {};
    const size_t model_start = title_end + 1;
    const size_t model_end = payload.find('\0', model_start);
    if (model_end == std::string_view::npos) return {};
    std::string_view model = payload.substr(model_start, model_end - model_start);
    if (model.size() < MODEL_NAME_PREFIX) return {};
    model.remove_prefix(MODEL_NAME_PREFIX);
    return model.substr(0, model.find('.'));
}

}  // namespace
}  // namespace demo_impl

int demo_level_name(const demo_message* server_info, const char** name, size_t* length) {
    if (!server_info || !name || !length || server_info->type != MSG_SERVER_INFO) return DEMO_BAD_PARAMETERS;
    const std::string_view found = demo_impl::level_name_of(*server_info);
    // An empty name still points into the payload, or at an empty text.
    *name = found.data() ? found.data() : "";
    *length = found.size();
    return DEMO_OK;
}

const char* demo_version(void) { return VORLAN_DEMO_VERSION; }
