// Wrappers of the image tools: each reads its request record, reads the
// models folder under the main connection's lock, and runs the tool without it.
#include "app_state/protected_files.h"
#include "ai/heal/heal.h"
#include "ai/registry/models.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

namespace {

// The models folder, read under the lock, and what no destination may name.
ai::ToolContext tool_context(Context& ctx) {
  std::optional<std::filesystem::path> models;
  {
    auto conn = ctx.state.db->lock();
    models = ai::configured_models_dir(*conn);
  }
  return ai::ToolContext{std::move(models), app_state::protected_files(ctx.state)};
}

// Every request names the image it reads and the file it writes; a third
// field is a second image (sky, mask) or, for the style, a plain text.
template <class Req>
Req read_request(const auto& args, std::string_view record, std::vector<std::string_view> fields,
                 std::string Req::*third = nullptr, bool third_is_image = true) {
  return args.record("req"_key, [&](const nlohmann::json& value, RecordPaths& paths) {
    check_record_shape(value, record, fields.size());
    RecordReader r(value, fields, &paths);
    Req req;
    req.src = r.input("src", "image");
    req.dst = r.output("dst");
    if (third) req.*third = third_is_image ? r.input(fields[2], "image") : r.str(fields[2]);
    return req;
  });
}

}  // namespace

void register_heal_commands(Registry& r) {
  r.add<"ai_remove_background">([](Context& ctx, const auto& args) -> Json {
    auto req = read_request<ai::BackgroundRemoveRequest>(args, "BackgroundRemoveRequest", {"src", "dst"});
    ai::remove_background(req, tool_context(ctx));
    return nullptr;
  });
  r.add<"ai_sky_replace">([](Context& ctx, const auto& args) -> Json {
    auto req = read_request<ai::SkyReplaceRequest>(args, "SkyReplaceRequest", {"src", "dst", "sky_image"},
                                                   &ai::SkyReplaceRequest::sky_image);
    ai::replace_sky(req, tool_context(ctx));
    return nullptr;
  });
  r.add<"ai_magic_eraser">([](Context& ctx, const auto& args) -> Json {
    auto req = read_request<ai::HealRequest>(args, "HealRequest", {"src", "dst", "mask_png"}, &ai::HealRequest::mask_png);
    ai::magic_erase(req, tool_context(ctx));
    return nullptr;
  });
  r.add<"ai_unblur">([](Context& ctx, const auto& args) -> Json {
    auto req = read_request<ai::UnblurRequest>(args, "UnblurRequest", {"src", "dst"});
    ai::deblur_image(req, tool_context(ctx));
    return nullptr;
  });
  r.add<"ai_style_transfer">([](Context& ctx, const auto& args) -> Json {
    auto req = read_request<ai::StyleTransferRequest>(args, "StyleTransferRequest", {"src", "dst", "style_id"},
                                                      &ai::StyleTransferRequest::style_id, false);
    ai::apply_style_model(req, tool_context(ctx));
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
