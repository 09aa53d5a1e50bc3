#pragma once
// Boxes stored before analysis saw photos upright. Faces, detections and
// recognised text used to be found on the pixels as stored in the file, so
// for a photo with an EXIF orientation of 2 to 8 their boxes are fractions of
// the sideways (or mirrored) picture. Once per library the boxes of such
// photos are turned into the upright frame and the photos queued again for
// those kinds: the turned face boxes let re-detection hand names and
// confirmations on to the new faces, and the new runs see upright pixels.
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::ai {

// The settings key that records the pass as done ("1").
inline constexpr std::string_view kUprightBoxesKey = "ai.boxes_upright";

// Runs the pass unless the key says it ran: reads the EXIF orientation of
// every photo with faces, detections or text (without the main lock), then in
// one transaction turns those photos' boxes, queues "faces", "objects" and
// "ocr" for the kinds each has (unless such a job is already pending) and
// sets the key. Returns the number of photos queued; 0 when stopped before
// the end (nothing written, the next start tries again). Throws Db.
std::int64_t requeue_sideways_boxes(db::SharedConnection& db, std::stop_token stop = {});

}  // namespace glimmerdeck::ai
