/*
 * Registers the gallery's commands: each decodes its arguments, calls a photo function and turns
 * the result into a reply. All of them use the state and run on the blocking pool.
 * get_job_thumbnail alone defers its answer: it passes a callback built by answer_with_preview to
 * the preview request, so the pool's thread returns at once and the page is answered when the
 * preview is ready.
 */
#include "commands/reply.h"
#include "commands/table_parts.h"
#include "photos/folder_actions.h"
#include "photos/gallery.h"
#include "photos/photo_previews.h"
#include "photos/tidy.h"

namespace kestrova {

namespace {

// Answers a preview once its build is done: the gallery image of its JPEG
// bytes, the build's failure text, or a failed body's answer when the build died.
PreviewDone answer_with_preview(std::shared_ptr<PendingReply> later) {
    return [later = std::move(later)](const PreviewOutcome& o) {
        try {
            // The outcome is taken once and becomes either the written gallery image or the
            // build's error text.
            later->answer(reply(o.take(), [](const std::string& jpeg, std::string& out) {
                write_gallery_image(gallery_jpeg(jpeg), out);
            }));
        } catch (...) {
            // An exception while writing the image still gives the page one answer, shaped as a
            // failed body's, instead of escaping the callback.
            later->fail(std::current_exception());
        }
    };
}

}  // namespace

void add_gallery_commands(std::vector<CommandSpec>& t) {
    // PoolBare means a failing body answers with the task description alone, without the prefix
    // Pool adds.
    t.push_back({"get_job_thumbnail", RunMode::PoolBare, true, [](CommandContext& c) {
                     // Both keys are decoded before any work starts; size may be absent or null.
                     return reply(decode(c.args.text("jobId"), c.args.text_or_null("size")),
                                  [&](const std::string& id, const std::optional<std::string>& size) {
                                      // A stored preview is answered from here; a new one from
                                      // its build, which never holds this pool's thread.
                                      request_job_thumbnail(*c.state, id, preview_size_from_arg(size),
                                                            answer_with_preview(c.answer_later()));
                                      // Ignored, because answer_later marked the call deferred;
                                      // the real answer comes through the callback.
                                      return CommandReply{};
                                  });
                 }});
    t.push_back({"get_job_file_base64", RunMode::PoolBare, true, [](CommandContext& c) {
                     return reply(c.args.text("jobId"), [&](const std::string& id) {
                         return reply(get_job_file_base64(*c.state, id), json_text);
                     });
                 }});
    t.push_back({"open_photo_root", RunMode::Pool, true, [](CommandContext& c) {
                     // The opener is fetched from the shell on each call, not kept by the command.
                     return reply(open_photo_root_blocking(*c.state, c.app.shell().opener().get()), json_text);
                 }});
    t.push_back({"open_event_folder", RunMode::Pool, true, [](CommandContext& c) {
                     // Both id and name may be absent or null; how they pick a folder is left to
                     // open_event_folder_blocking.
                     return reply(decode(c.args.text_or_null("eventId"), c.args.text_or_null("eventName")),
                                  [&](const auto& id, const auto& name) {
                                      return reply(open_event_folder_blocking(*c.state, c.app.shell().opener().get(),
                                                                              id, name),
                                                   json_text);
                                  });
                 }});
    t.push_back({"reveal_job_file", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(c.args.text("jobId"), [&](const std::string& id) {
                         return reply(reveal_job_file_blocking(*c.state, c.app.shell().opener().get(), id));
                     });
                 }});
    t.push_back({"list_gallery_events", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(list_gallery_events_blocking(*c.state), write_gallery_events_json);
                 }});
    t.push_back({"list_gallery_items", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(c.args.text_or_null("eventId"), [&](const std::optional<std::string>& id) {
                         return reply(list_gallery_items_blocking(*c.state, id), write_gallery_items_json);
                     });
                 }});
    // Tidy runs on the blocking pool rather than in order, so it does not queue behind the ordered
    // thread's calls.
    t.push_back({"tidy_photos", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(tidy_photos_blocking(*c.state), write_tidy_report_json);
                 }});
}

}  // namespace kestrova
