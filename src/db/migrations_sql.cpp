// The library schema, one statement batch per version. The texts hold no
// transaction statements: the runner wraps each one with its schema_version
// row. Tables and indexes use IF NOT EXISTS; added columns go through ALTER
// TABLE, so a table's column order is the order of its migrations. Seed rows
// use INSERT OR IGNORE so a value the user changed is never overwritten.
#include "db/migrations.h"

namespace glimmerdeck::db {

namespace {

// Foreign keys carry the clean-up, where the connection enforces them: deleting a library removes
// its photos, and each photo takes its exif, album_photos, photo_tags and edits rows with it.
// Albums and tags belong to no library and stay; a deleted cover photo only clears cover_photo_id,
// while a deleted parent album takes its nested albums along. A row with deleted_at set still
// counts in idx_photos_lib_path, so a second row for library 1 and 'a.jpg' conflicts even while
// the first is marked deleted. In edits, version numbers are unique per photo, so photos 5 and 6
// can both have version 1.
constexpr const char* kMigration1 = R"sql(
-- Libraries, photos and their first satellites.
CREATE TABLE IF NOT EXISTS libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    encrypted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The (library_id, path) pair is unique through an index rather than an inline
-- constraint, so that a later version can narrow it to non-virtual rows.
-- orientation is the user's extra rotation in degrees; 0 means none.
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    filename TEXT NOT NULL,
    extension TEXT,
    mime_type TEXT,
    size_bytes INTEGER NOT NULL,
    sha256 TEXT,
    phash TEXT,
    width INTEGER,
    height INTEGER,
    orientation INTEGER DEFAULT 0,
    captured_at TEXT,
    imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    modified_at TEXT,
    deleted_at TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    hidden INTEGER NOT NULL DEFAULT 0,
    color_label INTEGER,
    is_video INTEGER NOT NULL DEFAULT 0,
    is_raw INTEGER NOT NULL DEFAULT 0,
    is_live_photo INTEGER NOT NULL DEFAULT 0,
    motion_path TEXT,
    duration_ms INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_photos_lib_path ON photos(library_id, path);
CREATE INDEX IF NOT EXISTS idx_photos_lib ON photos(library_id);
CREATE INDEX IF NOT EXISTS idx_photos_captured ON photos(captured_at);
CREATE INDEX IF NOT EXISTS idx_photos_sha ON photos(sha256);
CREATE INDEX IF NOT EXISTS idx_photos_phash ON photos(phash);
CREATE INDEX IF NOT EXISTS idx_photos_favorite ON photos(favorite);
CREATE INDEX IF NOT EXISTS idx_photos_hidden ON photos(hidden);
CREATE INDEX IF NOT EXISTS idx_photos_deleted ON photos(deleted_at);

CREATE TABLE IF NOT EXISTS exif (
    photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
    camera_make TEXT,
    camera_model TEXT,
    lens TEXT,
    iso INTEGER,
    aperture REAL,
    shutter TEXT,
    focal_length REAL,
    flash INTEGER,
    gps_lat REAL,
    gps_lng REAL,
    gps_alt REAL,
    raw_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_exif_gps ON exif(gps_lat, gps_lng);

CREATE TABLE IF NOT EXISTS albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'manual',
    rule_json TEXT,
    cover_photo_id INTEGER REFERENCES photos(id) ON DELETE SET NULL,
    parent_id INTEGER REFERENCES albums(id) ON DELETE CASCADE,
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_albums_parent ON albums(parent_id);

CREATE TABLE IF NOT EXISTS album_photos (
    album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    position INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (album_id, photo_id)
);
CREATE INDEX IF NOT EXISTS idx_albphotos_photo ON album_photos(photo_id);

CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    color TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS photo_tags (
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (photo_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_phototags_tag ON photo_tags(tag_id);

CREATE TABLE IF NOT EXISTS edits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    params_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(photo_id, version)
);
CREATE INDEX IF NOT EXISTS idx_edits_photo ON edits(photo_id);

CREATE TABLE IF NOT EXISTS watch_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_scan TEXT,
    UNIQUE(library_id, path)
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql";

// With content='' FTS5 keeps the index but not the text: selecting a column gives NULL, so a match
// yields just the rowid to join with photos.id. A plain DELETE is refused; taking an entry out
// needs FTS5's own 'delete' command with the same values that were indexed. No foreign key or
// trigger in these steps ties the table to photos, so a cascade from photos does not reach it.
constexpr const char* kMigration2 = R"sql(
-- Contentless full-text index; its rowid is the photo id. The importer and
-- the OCR code write its rows, nothing reads the column values back.
CREATE VIRTUAL TABLE IF NOT EXISTS photos_fts USING fts5(
    filename, camera, tags, album_names,
    content=''
);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so running this batch twice would fail on a
// duplicate column; it relies on its version row being committed together with it. The old index
// is dropped first because CREATE with IF NOT EXISTS looks only at the name and would keep the
// full index, and is_virtual must exist before the WHERE clause can use it. Afterwards two rows
// for library 1 and 'a.jpg' conflict when both have is_virtual 0, but not when the second has 1.
// Deleting a parent photo cascades to its virtual copies.
constexpr const char* kMigration3 = R"sql(
-- Editor snapshots, virtual copies and presets.
CREATE TABLE IF NOT EXISTS edit_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    params_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_snap_photo ON edit_snapshots(photo_id);

ALTER TABLE photos ADD COLUMN parent_photo_id INTEGER REFERENCES photos(id) ON DELETE CASCADE;
ALTER TABLE photos ADD COLUMN is_virtual INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN virtual_label TEXT;

-- A virtual copy shares its parent's library and path, so the pair is only
-- unique among real files.
DROP INDEX IF EXISTS idx_photos_lib_path;
CREATE UNIQUE INDEX IF NOT EXISTS idx_photos_lib_path ON photos(library_id, path) WHERE is_virtual = 0;
CREATE INDEX IF NOT EXISTS idx_photos_parent ON photos(parent_photo_id);

CREATE TABLE IF NOT EXISTS edit_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL UNIQUE,
    category TEXT,
    params_json TEXT NOT NULL,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO edit_presets (uuid, name, category, params_json, is_builtin) VALUES
    ('preset-vivid', 'Vivid', 'Color', '{"saturation":0.25,"contrast":0.15,"clarity":0.1}', 1),
    ('preset-vivid-warm', 'Vivid Warm', 'Color', '{"saturation":0.25,"contrast":0.15,"temperature":0.18,"clarity":0.1}', 1),
    ('preset-vivid-cool', 'Vivid Cool', 'Color', '{"saturation":0.25,"contrast":0.15,"temperature":-0.18,"clarity":0.1}', 1),
    ('preset-dramatic', 'Dramatic', 'Color', '{"contrast":0.35,"shadows":-0.2,"clarity":0.25,"saturation":0.05}', 1),
    ('preset-dramatic-warm', 'Dramatic Warm', 'Color', '{"contrast":0.35,"shadows":-0.2,"clarity":0.25,"temperature":0.18}', 1),
    ('preset-dramatic-cool', 'Dramatic Cool', 'Color', '{"contrast":0.35,"shadows":-0.2,"clarity":0.25,"temperature":-0.18}', 1),
    ('preset-mono', 'Mono', 'B&W', '{"filter":"mono","filter_intensity":1}', 1),
    ('preset-silvertone', 'Silvertone', 'B&W', '{"filter":"mono","filter_intensity":1,"temperature":0.05,"contrast":0.1}', 1),
    ('preset-noir', 'Noir', 'B&W', '{"filter":"mono","filter_intensity":1,"contrast":0.45,"shadows":-0.3,"vignette":-0.35}', 1),
    ('preset-sepia', 'Sepia', 'Vintage', '{"filter":"sepia","filter_intensity":1}', 1),
    ('preset-vintage', 'Vintage', 'Vintage', '{"filter":"vintage","filter_intensity":1,"vignette":-0.2}', 1),
    ('preset-matte', 'Matte', 'Vintage', '{"blacks":0.15,"contrast":-0.15,"saturation":-0.1}', 1),
    ('preset-cinematic', 'Cinematic', 'Mood', '{"contrast":0.2,"saturation":-0.05,"shadows":-0.15,"highlights":-0.1,"temperature":-0.05}', 1);
)sql";

// A NOT NULL column can only be added with a non-null default, which photos already in the library
// then show: rating 0, flag 0 and so on. burst_id references no table; photos form a burst by
// holding the same value. Deleting a parent tag sets parent_tag_id to NULL and so turns its
// children into top-level tags, unlike albums, where the children are deleted too. custom_metadata
// holds one value per key and photo, so a second 'client' entry for photo 5 has to update the
// first. Existing albums start with sort_mode 'captured_desc'.
constexpr const char* kMigration4 = R"sql(
-- Captions, ratings, bursts, places, tag hierarchy and custom metadata.
ALTER TABLE photos ADD COLUMN caption TEXT;
ALTER TABLE photos ADD COLUMN title TEXT;
ALTER TABLE photos ADD COLUMN description TEXT;
ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN flag INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN is_panorama INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN is_screenshot INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN is_selfie INTEGER NOT NULL DEFAULT 0;
ALTER TABLE photos ADD COLUMN burst_id INTEGER;
ALTER TABLE photos ADD COLUMN burst_pick INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_photos_burst ON photos(burst_id);
CREATE INDEX IF NOT EXISTS idx_photos_rating ON photos(rating);
CREATE INDEX IF NOT EXISTS idx_photos_flag ON photos(flag);

CREATE TABLE IF NOT EXISTS photo_location (
    photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
    city TEXT,
    region TEXT,
    country TEXT,
    country_code TEXT
);

ALTER TABLE tags ADD COLUMN parent_tag_id INTEGER REFERENCES tags(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_tags_parent ON tags(parent_tag_id);

CREATE TABLE IF NOT EXISTS custom_metadata (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value TEXT,
    UNIQUE(photo_id, key)
);
CREATE INDEX IF NOT EXISTS idx_custom_meta_photo ON custom_metadata(photo_id);

CREATE TABLE IF NOT EXISTS metadata_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    fields_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE albums ADD COLUMN sort_mode TEXT NOT NULL DEFAULT 'captured_desc';
)sql";

// The photo_ids columns pack a list of ids into text, where no foreign key can follow them.
// Deleting a photo leaves its id in pinned memories, videos and shares, so a reader has to cope
// with ids that no longer resolve; cover_id and memory_uuid are unchecked in the same way. A share
// with a NULL expires_at has no recorded end. Export presets are told apart by name, which is also
// what OR IGNORE tests, and the specs need not hold the same keys: 'Original' has only a format,
// so max_dim and quality may be absent.
constexpr const char* kMigration5 = R"sql(
-- Memories, video, LAN shares and export presets.
CREATE TABLE IF NOT EXISTS memories_pinned (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    subtitle TEXT,
    kind TEXT NOT NULL,
    photo_ids TEXT NOT NULL,
    cover_id INTEGER,
    pinned_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS memory_videos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    memory_uuid TEXT,
    photo_ids TEXT NOT NULL,
    theme TEXT NOT NULL DEFAULT 'sentimental',
    music_path TEXT,
    output_path TEXT NOT NULL,
    duration_s REAL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS audio_clips (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    duration_s REAL,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS lan_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL UNIQUE,
    photo_ids TEXT NOT NULL,
    password TEXT,
    expires_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS export_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    spec_json TEXT NOT NULL,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO export_presets (name, spec_json, is_builtin) VALUES
    ('Web · 1920px', '{"max_dim":1920,"format":"jpeg","quality":85,"strip_gps":true,"strip_exif":false}', 1),
    ('Email · 800px', '{"max_dim":800,"format":"jpeg","quality":80,"strip_gps":true,"strip_exif":true}', 1),
    ('Print · 3000px', '{"max_dim":3000,"format":"jpeg","quality":95,"strip_gps":false,"strip_exif":false}', 1),
    ('Original', '{"format":"original"}', 1);
)sql";

// The settings table has TEXT values, so numbers are stored as strings: 5 minutes is '5'.
// Statement::get_i64 accepts only INTEGER columns and throws on such a value; read it as text and
// parse it. A key that already has a row keeps its value, because the seed then conflicts on the
// primary key and is skipped. An album has at most one password row, which goes when the album is
// deleted. CURRENT_TIMESTAMP has a resolution of one second, so activities logged within the same
// second tie on created_at and need the id to order them.
constexpr const char* kMigration6 = R"sql(
-- Privacy: album passwords, locked and decoy photos; the activity feed.
CREATE TABLE IF NOT EXISTS album_passwords (
    album_id INTEGER PRIMARY KEY REFERENCES albums(id) ON DELETE CASCADE,
    hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE photos ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_photos_locked ON photos(locked);
ALTER TABLE photos ADD COLUMN decoy_visible INTEGER NOT NULL DEFAULT 0;

CREATE TABLE IF NOT EXISTS recent_activity (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    payload TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_activity_created ON recent_activity(created_at DESC);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('privacy.auto_lock_minutes', '5'),
    ('privacy.screenshot_block', '0'),
    ('privacy.decoy_enabled', '0'),
    ('privacy.session_timeout', '15'),
    ('privacy.encryption_enabled', '0'),
    ('privacy.decoy_pin_hash', ''),
    ('privacy.locked_folder_pin_hash', ''),
    ('perf.indexer_max_cpu_pct', '60'),
    ('perf.pause_on_battery', '1'),
    ('perf.thumb_cache_mb', '2000'),
    ('perf.ram_target_mb', '300'),
    ('os.tray_enabled', '1'),
    ('os.notifications_enabled', '1'),
    ('os.wallpaper_rotate', '0'),
    ('os.wallpaper_interval_min', '60');
)sql";

// faces may refer to persons before that table is created, since SQLite looks up the parent table
// only when rows are written. Deleting a person keeps the faces and clears their person_id, but
// merged_into has no delete action, so with foreign keys enforced a person that others were merged
// into cannot be deleted first. In detections, NULLs count as distinct: a repeated label with the
// same bbox conflicts, while two 'cat' rows with a NULL bbox on one photo are both accepted.
// clip_embeddings has one row per photo whatever the model, and ai_jobs allows several jobs of one
// kind for a photo.
constexpr const char* kMigration7 = R"sql(
-- AI: faces and persons, detections, OCR, embeddings, quality, the job queue.
CREATE TABLE IF NOT EXISTS faces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    bbox TEXT NOT NULL,
    confidence REAL NOT NULL,
    embedding BLOB,
    person_id INTEGER REFERENCES persons(id) ON DELETE SET NULL,
    is_pet INTEGER NOT NULL DEFAULT 0,
    verified INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_faces_photo ON faces(photo_id);
CREATE INDEX IF NOT EXISTS idx_faces_person ON faces(person_id);

CREATE TABLE IF NOT EXISTS persons (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT,
    cover_face_id INTEGER,
    is_pet INTEGER NOT NULL DEFAULT 0,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    merged_into INTEGER REFERENCES persons(id),
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS detections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    bbox TEXT,
    confidence REAL NOT NULL,
    kind TEXT NOT NULL DEFAULT 'object',
    UNIQUE(photo_id, label, bbox)
);
CREATE INDEX IF NOT EXISTS idx_det_photo ON detections(photo_id);
CREATE INDEX IF NOT EXISTS idx_det_label ON detections(label);

CREATE TABLE IF NOT EXISTS ocr_text (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    confidence REAL,
    bbox TEXT
);
CREATE INDEX IF NOT EXISTS idx_ocr_photo ON ocr_text(photo_id);

CREATE TABLE IF NOT EXISTS clip_embeddings (
    photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL,
    model TEXT NOT NULL DEFAULT 'clip-vit-b32-q8',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS quality_scores (
    photo_id INTEGER PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
    aesthetic REAL,
    sharpness REAL,
    exposure REAL,
    composite REAL,
    computed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS ai_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    photo_id INTEGER NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ai_jobs_status ON ai_jobs(status);
CREATE INDEX IF NOT EXISTS idx_ai_jobs_photo ON ai_jobs(photo_id);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('ai.models_dir', ''),
    ('ai.faces_enabled', '1'),
    ('ai.objects_enabled', '1'),
    ('ai.ocr_enabled', '1'),
    ('ai.clip_enabled', '1'),
    ('ai.quality_enabled', '1'),
    ('ai.auto_tag_enabled', '1'),
    ('ai.face_cluster_threshold', '0.55');
)sql";

// Peers are named by device_id and photos by uuid, without foreign keys, so sync_state,
// shared_comments and sync_queue rows outlive the photo or device they mention. sync_state has one
// row per photo and device: a photo exchanged with three devices has three rows, each with its own
// lamport_ts. Deleting a local album only clears album_id in shared_albums, so crdt_state and the
// comments remain. A comment row may carry a body, a reaction or both, as either column can be
// NULL. The queue's index leads with target_device, which fits a lookup of one device's pending
// entries.
constexpr const char* kMigration8 = R"sql(
-- Device sync: peers, per-photo state, pairings, shared albums, the queue.
CREATE TABLE IF NOT EXISTS sync_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    public_key TEXT NOT NULL,
    last_seen_ip TEXT,
    last_seen_at TEXT,
    paired_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    is_trusted INTEGER NOT NULL DEFAULT 1,
    is_hub INTEGER NOT NULL DEFAULT 0,
    role TEXT NOT NULL DEFAULT 'peer'
);

CREATE TABLE IF NOT EXISTS sync_state (
    photo_uuid TEXT NOT NULL,
    device_id TEXT NOT NULL,
    last_synced_at TEXT NOT NULL,
    lamport_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (photo_uuid, device_id)
);

CREATE TABLE IF NOT EXISTS sync_pairings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL,
    initiator INTEGER NOT NULL DEFAULT 1,
    expires_at TEXT NOT NULL,
    consumed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS shared_albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    album_id INTEGER REFERENCES albums(id) ON DELETE SET NULL,
    crdt_state BLOB NOT NULL,
    owner_device TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS shared_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    shared_album_uuid TEXT NOT NULL,
    photo_uuid TEXT NOT NULL,
    author_device TEXT NOT NULL,
    body TEXT,
    reaction TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_device TEXT NOT NULL,
    op_kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_syncq_target ON sync_queue(target_device, status);

-- sync.private_key stays empty: the key itself lives in the credential store.
INSERT OR IGNORE INTO settings (key, value) VALUES
    ('sync.enabled', '0'),
    ('sync.device_name', ''),
    ('sync.device_id', ''),
    ('sync.private_key', ''),
    ('sync.public_key', ''),
    ('sync.role', 'peer'),
    ('sync.bandwidth_kbps', '0'),
    ('sync.selective_mode', 'all'),
    ('sync.auto_backup_mobile', '0');
)sql";

// crash_log refers to no other table, so its entries stay whatever happens to the library's rows,
// and stack may be NULL when only a message is known. The seeds go into the settings table from
// version 1 and share one key space with the earlier batches; the 'app.' prefix keeps these keys
// apart from 'privacy.', 'ai.' and 'sync.' ones.
constexpr const char* kMigration9 = R"sql(
-- Diagnostics and application settings.
CREATE TABLE IF NOT EXISTS crash_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    message TEXT NOT NULL,
    stack TEXT,
    occurred_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('app.first_run_completed', '0'),
    ('app.locale', 'en'),
    ('app.last_update_check', '');
)sql";

// Rows from before this version get source 'manual' and a NULL confidence, whoever created them.
// The two source columns are independent: a tag the user made can be assigned to a photo by a
// model, giving 'manual' in tags and another value in photo_tags. The primary key of photo_tags is
// still (photo_id, tag_id), so one pair has a single source and confidence; a second assignment of
// tag 3 to photo 8 has to update or skip the row that is there.
constexpr const char* kMigration10 = R"sql(
-- Where a tag or an assignment came from: the user or a model.
ALTER TABLE tags ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
CREATE INDEX IF NOT EXISTS idx_tags_source ON tags(source);
ALTER TABLE photo_tags ADD COLUMN confidence REAL;
ALTER TABLE photo_tags ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
CREATE INDEX IF NOT EXISTS idx_photo_tags_source ON photo_tags(source);

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('ai.scene_tag_threshold', '0.25'),
    ('ai.scene_tag_enabled', '1');
)sql";

// Deletes run down the chain from library to sources, source_assets and download_queue. Between an
// asset and its local photo they do not cascade: removing a source keeps the photos, and deleting
// a photo clears photo_id but keeps the asset row, so the remote item remains known. Listing an
// item again meets UNIQUE(source_id, remote_id), and an asset has at most one queue row, so a new
// attempt updates that row instead of adding one. album_remote_id is plain text with no reference,
// which lets assets be stored before their album in source_albums. provider_credentials holds one
// client per provider, shared by that provider's accounts.
constexpr const char* kMigration11 = R"sql(
-- Cloud sources: accounts, remote assets, the download queue, remote albums
-- and the user's own OAuth clients. Tokens are never stored here.
CREATE TABLE IF NOT EXISTS sources (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    display_name TEXT NOT NULL,
    auth_state TEXT,
    delta_cursor TEXT,
    sync_mode TEXT NOT NULL DEFAULT 'full',
    filters_json TEXT,
    paused INTEGER NOT NULL DEFAULT 0,
    bandwidth_kbps INTEGER,
    last_synced_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sources_library ON sources(library_id);
CREATE INDEX IF NOT EXISTS idx_sources_provider ON sources(provider);

CREATE TABLE IF NOT EXISTS source_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    remote_path TEXT,
    filename TEXT NOT NULL,
    size_bytes INTEGER,
    modified_at TEXT,
    album_remote_id TEXT,
    photo_id INTEGER REFERENCES photos(id) ON DELETE SET NULL,
    sha256 TEXT,
    discovered_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(source_id, remote_id)
);
CREATE INDEX IF NOT EXISTS idx_sasset_source ON source_assets(source_id);
CREATE INDEX IF NOT EXISTS idx_sasset_photo ON source_assets(photo_id);
CREATE INDEX IF NOT EXISTS idx_sasset_album ON source_assets(album_remote_id);

CREATE TABLE IF NOT EXISTS download_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_asset_id INTEGER NOT NULL REFERENCES source_assets(id) ON DELETE CASCADE,
    state TEXT NOT NULL DEFAULT 'queued',
    bytes_done INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    priority INTEGER NOT NULL DEFAULT 0,
    enqueued_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(source_asset_id)
);
CREATE INDEX IF NOT EXISTS idx_dlq_state ON download_queue(state, priority DESC);

CREATE TABLE IF NOT EXISTS source_albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    asset_count INTEGER NOT NULL DEFAULT 0,
    cover_remote_id TEXT,
    UNIQUE(source_id, remote_id)
);
CREATE INDEX IF NOT EXISTS idx_salbum_source ON source_albums(source_id);

CREATE TABLE IF NOT EXISTS provider_credentials (
    provider TEXT PRIMARY KEY,
    client_id TEXT NOT NULL,
    redirect_uri TEXT NOT NULL DEFAULT 'http://127.0.0.1:53682/callback',
    is_user_owned INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Existing albums read NULL in all three columns. Nothing in the schema ties them together: a row
// with geo_lat but no geo_lng is accepted, so a reader needs to test both coordinates before
// placing an album. A latitude or longitude of 0 is a valid position, which is why NULL and not 0
// marks a missing one.
constexpr const char* kMigration12 = R"sql(
-- An optional place per album.
ALTER TABLE albums ADD COLUMN geo_lat REAL;
ALTER TABLE albums ADD COLUMN geo_lng REAL;
ALTER TABLE albums ADD COLUMN geo_label TEXT;
)sql";

// SQLite uses a partial index only when the query's own WHERE implies the index condition: a
// timeline query without hidden = 0 cannot use idx_photos_captured_id, even if no photo is hidden.
// The id in that index breaks ties for paging. If photos 42, 41 and 40 share one captured_at and a
// page ends at 41, the next starts at 40, where the time alone would skip or repeat rows. Photos
// with a NULL captured_at sort last in descending order, and a comparison with NULL is never true,
// so paging has to treat them as a case of their own.
constexpr const char* kMigration13 = R"sql(
-- Covering indexes for the timeline, keyset paging, albums and tags.
CREATE INDEX IF NOT EXISTS idx_photos_library_captured ON photos(library_id, captured_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_album_photos_album ON album_photos(album_id, photo_id);
CREATE INDEX IF NOT EXISTS idx_photo_tags_tag ON photo_tags(tag_id, photo_id);
CREATE INDEX IF NOT EXISTS idx_photos_captured_id ON photos(captured_at DESC, id DESC) WHERE deleted_at IS NULL AND hidden = 0;
-- An index of this name exists since version 7, so this leaves it on
-- (person_id); the pair is covered by idx_faces_person_photo.
CREATE INDEX IF NOT EXISTS idx_faces_person ON faces(person_id, photo_id);
)sql";

// The trash index holds just the rows that the partial indexes of version 13 leave out, so listing
// the trash does not walk the live photos. Positions within an album are not unique and default to
// 0, so photos added without one tie and need a second sort key for a stable order. With photo_id
// stored beside person_id, the photos of a person can be read from the index alone.
// idx_exif_has_gps takes in a photo only when both coordinates are set; a query must require both
// for the index to apply.
constexpr const char* kMigration14 = R"sql(
-- The trash listing, manual album order, person pages and the map.
CREATE INDEX IF NOT EXISTS idx_photos_trash_timeline ON photos(deleted_at DESC, captured_at DESC) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_album_photos_album_sort ON album_photos(album_id, position);
CREATE INDEX IF NOT EXISTS idx_faces_person_photo ON faces(person_id, photo_id);
CREATE INDEX IF NOT EXISTS idx_exif_has_gps ON exif(photo_id) WHERE gps_lat IS NOT NULL AND gps_lng IS NOT NULL;
)sql";

// Times here are INTEGER, unlike the text timestamps of the other tables, and have no default: the
// writer supplies both, and they cannot be compared with CURRENT_TIMESTAMP. Rows are tied to file
// content through sha256 and not to a photo id, so deleting a photo leaves them in place. One
// sha256 may occur in several rows, one for each thumbnail file, which is why its index is not
// unique. The index on last_used_at gives the least recently used files first without a sort.
// Photos already in the library start at cache_epoch 0.
constexpr const char* kMigration15 = R"sql(
-- Thumbnail files by size and last use, for the cache cap.
CREATE TABLE IF NOT EXISTS thumb_lru (
    path TEXT PRIMARY KEY,
    sha256 TEXT NOT NULL,
    size_key TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_thumb_lru_lu ON thumb_lru(last_used_at);
CREATE INDEX IF NOT EXISTS idx_thumb_lru_sha ON thumb_lru(sha256);

-- Bumped when a photo's pixels change so cached images can be told apart.
ALTER TABLE photos ADD COLUMN cache_epoch INTEGER NOT NULL DEFAULT 0;
)sql";

// Each library has at most one alias row, with its earlier roots kept as a JSON array in text,
// empty at first. No rows are written for existing libraries, so a missing row means only that
// nothing has been recorded yet. Those libraries start as 'online' without having been checked.
// last_seen_at has no default because ADD COLUMN does not accept CURRENT_TIMESTAMP as one; NULL
// stands for not seen since the upgrade.
constexpr const char* kMigration16 = R"sql(
-- Where a library's root has lived, and whether it is reachable now.
CREATE TABLE IF NOT EXISTS library_mount_aliases (
    library_id INTEGER PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,
    current_root TEXT NOT NULL,
    historic_roots TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE libraries ADD COLUMN online_state TEXT NOT NULL DEFAULT 'online';
ALTER TABLE libraries ADD COLUMN last_seen_at TEXT;
)sql";

// Entries already queued get max_attempts 12 and keep their attempts count, so one that has failed
// 3 times has 9 left. Their next_retry_at is NULL, and a test such as next_retry_at <= now is not
// true for NULL; a query for due entries has to accept NULL separately or it passes over those
// never scheduled. Both retry indexes start with the state column, so finished rows stay out of
// the range that is scanned. Existing sync_state rows become 'synced'. Back-off is kept per
// source, so two accounts at one provider wait independently.
constexpr const char* kMigration17 = R"sql(
-- Retry bookkeeping for the sync and download queues; cloud back-off state.
ALTER TABLE sync_queue ADD COLUMN max_attempts INTEGER NOT NULL DEFAULT 12;
ALTER TABLE sync_queue ADD COLUMN last_attempt_at TEXT;
ALTER TABLE sync_queue ADD COLUMN next_retry_at TEXT;
CREATE INDEX IF NOT EXISTS idx_syncq_retry ON sync_queue(status, next_retry_at);

ALTER TABLE download_queue ADD COLUMN max_attempts INTEGER NOT NULL DEFAULT 12;
ALTER TABLE download_queue ADD COLUMN next_retry_at TEXT;
ALTER TABLE download_queue ADD COLUMN http_etag TEXT;
CREATE INDEX IF NOT EXISTS idx_dlq_retry ON download_queue(state, next_retry_at);

ALTER TABLE sync_state ADD COLUMN status TEXT NOT NULL DEFAULT 'synced';
ALTER TABLE sync_state ADD COLUMN last_error TEXT;

CREATE TABLE IF NOT EXISTS rate_limit_state (
    source_id INTEGER PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    sleep_until TEXT,
    last_429_at TEXT,
    consecutive_429s INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// The order matters: the volumes must exist before the UPDATE can look them up. If library 3 has a
// root and its new volume gets id 1, all photos with library_id 3 receive volume_id 1; where the
// subquery finds no volume it yields NULL. The schema does not limit a library to one default
// volume, so ORDER BY with LIMIT 1 makes the choice fixed: the lowest id wins. The label and the
// 'unknown' status are starting values, as nothing here looks at the disk. Deleting a volume later
// clears volume_id and keeps the photos.
constexpr const char* kMigration18 = R"sql(
-- Volumes: the root folders of a library, and which one holds each photo.
CREATE TABLE IF NOT EXISTS library_volumes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    capacity_bytes INTEGER,
    free_bytes INTEGER,
    is_default INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(library_id, root_path)
);
CREATE INDEX IF NOT EXISTS idx_vol_library ON library_volumes(library_id);

ALTER TABLE photos ADD COLUMN volume_id INTEGER REFERENCES library_volumes(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_photos_volume ON photos(volume_id);

-- Every library with a root gets its root as the default volume, and its
-- photos are placed on it. Libraries without a root keep NULL volumes.
INSERT OR IGNORE INTO library_volumes (library_id, root_path, label, is_default, status)
    SELECT id, root_path, 'Default volume', 1, 'unknown' FROM libraries WHERE root_path <> '';
UPDATE photos SET volume_id = (
    SELECT v.id FROM library_volumes v
    WHERE v.library_id = photos.library_id AND v.is_default = 1
    ORDER BY v.id LIMIT 1
) WHERE volume_id IS NULL;

INSERT OR IGNORE INTO settings (key, value) VALUES
    ('thumbs.root_override', '');
)sql";

// Existing rows are copied first, then triggers take over. A trigram index works on runs of three
// characters: 'beach' becomes bea, eac and ach, and a MATCH on one or two characters finds
// nothing. COALESCE is needed because NULL joined with text is NULL, so a photo without a caption
// would lose its title and filename too. Update triggers fire only for the listed columns, so
// changing a rating costs nothing here; they delete under old.id, which covers a changed id.
// Deletes cascading from photos also fire the delete triggers of detections and ocr_text.
constexpr const char* kMigration19 = R"sql(
-- Trigram indexes behind the substring matches of the semantic search. Each
-- holds the searched text of one table under that table's row id, kept in
-- step by triggers; a search re-checks every row they yield against the
-- table itself, so they only need to hold at least the rows that match.
CREATE VIRTUAL TABLE IF NOT EXISTS detections_trgm USING fts5(label, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS ocr_text_trgm USING fts5(text, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS tags_trgm USING fts5(name, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS persons_trgm USING fts5(name, tokenize = 'trigram');
-- A photo's caption, title and file name, one per line.
CREATE VIRTUAL TABLE IF NOT EXISTS photos_trgm USING fts5(text, tokenize = 'trigram');

INSERT INTO detections_trgm (rowid, label) SELECT id, label FROM detections;
INSERT INTO ocr_text_trgm (rowid, text) SELECT id, text FROM ocr_text;
INSERT INTO tags_trgm (rowid, name) SELECT id, name FROM tags;
INSERT INTO persons_trgm (rowid, name) SELECT id, name FROM persons;
INSERT INTO photos_trgm (rowid, text)
    SELECT id, COALESCE(caption, '') || char(10) || COALESCE(title, '') || char(10) || filename FROM photos;

-- Inserts replace: a row deleted by a REPLACE conflict fires no trigger, and
-- its id may come back.
CREATE TRIGGER IF NOT EXISTS detections_trgm_insert AFTER INSERT ON detections BEGIN
    INSERT OR REPLACE INTO detections_trgm (rowid, label) VALUES (new.id, new.label);
END;
CREATE TRIGGER IF NOT EXISTS detections_trgm_update AFTER UPDATE OF id, label ON detections BEGIN
    DELETE FROM detections_trgm WHERE rowid = old.id;
    INSERT OR REPLACE INTO detections_trgm (rowid, label) VALUES (new.id, new.label);
END;
CREATE TRIGGER IF NOT EXISTS detections_trgm_delete AFTER DELETE ON detections BEGIN
    DELETE FROM detections_trgm WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS ocr_text_trgm_insert AFTER INSERT ON ocr_text BEGIN
    INSERT OR REPLACE INTO ocr_text_trgm (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS ocr_text_trgm_update AFTER UPDATE OF id, text ON ocr_text BEGIN
    DELETE FROM ocr_text_trgm WHERE rowid = old.id;
    INSERT OR REPLACE INTO ocr_text_trgm (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS ocr_text_trgm_delete AFTER DELETE ON ocr_text BEGIN
    DELETE FROM ocr_text_trgm WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS tags_trgm_insert AFTER INSERT ON tags BEGIN
    INSERT OR REPLACE INTO tags_trgm (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER IF NOT EXISTS tags_trgm_update AFTER UPDATE OF id, name ON tags BEGIN
    DELETE FROM tags_trgm WHERE rowid = old.id;
    INSERT OR REPLACE INTO tags_trgm (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER IF NOT EXISTS tags_trgm_delete AFTER DELETE ON tags BEGIN
    DELETE FROM tags_trgm WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS persons_trgm_insert AFTER INSERT ON persons BEGIN
    INSERT OR REPLACE INTO persons_trgm (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER IF NOT EXISTS persons_trgm_update AFTER UPDATE OF id, name ON persons BEGIN
    DELETE FROM persons_trgm WHERE rowid = old.id;
    INSERT OR REPLACE INTO persons_trgm (rowid, name) VALUES (new.id, new.name);
END;
CREATE TRIGGER IF NOT EXISTS persons_trgm_delete AFTER DELETE ON persons BEGIN
    DELETE FROM persons_trgm WHERE rowid = old.id;
END;

CREATE TRIGGER IF NOT EXISTS photos_trgm_insert AFTER INSERT ON photos BEGIN
    INSERT OR REPLACE INTO photos_trgm (rowid, text)
        VALUES (new.id, COALESCE(new.caption, '') || char(10) || COALESCE(new.title, '') || char(10) || new.filename);
END;
CREATE TRIGGER IF NOT EXISTS photos_trgm_update AFTER UPDATE OF id, caption, title, filename ON photos BEGIN
    DELETE FROM photos_trgm WHERE rowid = old.id;
    INSERT OR REPLACE INTO photos_trgm (rowid, text)
        VALUES (new.id, COALESCE(new.caption, '') || char(10) || COALESCE(new.title, '') || char(10) || new.filename);
END;
CREATE TRIGGER IF NOT EXISTS photos_trgm_delete AFTER DELETE ON photos BEGIN
    DELETE FROM photos_trgm WHERE rowid = old.id;
END;
)sql";

// The runner picks the lowest version above the highest one recorded, so the numbers decide the
// order and not the place in this array. A library at 17 runs 18 and then 19, each in its own
// transaction. A new step needs a number above the last: one numbered 12 or lower would not run on
// a library that has already passed it, and of two entries with the same number only the first
// would run.
constexpr Migration kMigrations[] = {
    {1, kMigration1},   {2, kMigration2},   {3, kMigration3},   {4, kMigration4},
    {5, kMigration5},   {6, kMigration6},   {7, kMigration7},   {8, kMigration8},
    {9, kMigration9},   {10, kMigration10}, {11, kMigration11}, {12, kMigration12},
    {13, kMigration13}, {14, kMigration14}, {15, kMigration15}, {16, kMigration16},
    {17, kMigration17}, {18, kMigration18},
    {19, kMigration19},
};

}  // namespace

// The span points into kMigrations, which has static storage, so it stays valid for the whole run
// and callers may keep it or the sql pointers. Its length comes from the array, so adding an entry
// there is enough for the runner to see it.
std::span<const Migration> migration_table() { return kMigrations; }

}  // namespace glimmerdeck::db
