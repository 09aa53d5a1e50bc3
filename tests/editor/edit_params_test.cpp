// The edit parameter record: reading (both forms, absent values, every
// failure with its position), writing, mask parameters, and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/error.h"
#include "editor/edit_params.h"

using namespace glimmerdeck;
using namespace glimmerdeck::editor;

namespace {

// The error text of a failed parse ("" when it reads).
std::string parse_error(std::string_view text) {
  try {
    parse_edit_params(text);
  } catch (const AppError& e) {
    // Each failure must also carry the Json kind. An exception of another type is not caught here
    // and fails the test.
    EXPECT_EQ(e.kind(), AppError::Kind::Json);
    return e.text();
  }
  return "";
}

// Gives the error text of read_mask_params, or "" when the params fit the kind. The text is parsed
// outside the try block, so it must be valid JSON; a syntax error would escape instead of being
// returned. The messages carry no line or column, since by then the params are a parsed value and
// no longer text.
std::string mask_error(MaskKind kind, std::string_view params_text) {
  Mask m;
  m.kind = kind;
  m.params = nlohmann::json::parse(params_text);
  try {
    read_mask_params(m);
  } catch (const AppError& e) {
    return e.text();
  }
  return "";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Reserved up front because the nesting test asks for a million copies.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A positional record of `n` elements: every key given as its absent value
// (the first 48 keys in order), so the count alone decides.
std::string positional(std::size_t n) {
  // There are 49 entries for a record of 48 keys: the last "0" is the surplus element that must be
  // refused. The order has to follow the record's declaration, with 1 for the gamma and 255 for
  // the two white levels, or positional(48) would no longer equal the neutral record. n must not
  // exceed 49.
  static const char* kAbsent[] = {"null", "null", "0", "0", "false", "false", "null", "0", "0", "0", "0", "0",
                                  "0", "0", "0", "null", "null", "null", "null", "0", "1", "255", "0", "255",
                                  "0", "0", "0", "0", "null", "null", "null", "null", "0", "0", "0", "0",
                                  "0", "0", "0", "0", "0", "0", "0", "null", "0", "[]", "[]", "[]", "0"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += kAbsent[i];
  }
  return out + "]";
}

// One input that must be refused, with the error it must give.
struct ErrorCase {
  std::string text;
  std::string message;  // the whole text, position included
};

}  // namespace

// Columns count from 1 within the line and name the last character read. In {"exposure":null} the
// value starts after 12 characters, so its end is column 16. A list that is too short is reported
// at its closing bracket, and one that is too long at the first extra element: [0,0,640] for a
// crop fails at column 17, where the bracket stands, and [0,0,640,480,1] at column 22, where the 1
// stands.
TEST(EditParamsRead, FailuresNameTheRuleAndWhereReadingStopped) {
  // The head is 18 characters long, so the kind's value starts at column 19. "Linear" with its
  // quotes takes eight, which gives column 26 in the first case that uses it.
  const std::string mask_head = R"({"masks":[{"kind":)";
  const ErrorCase cases[] = {
      // The record itself.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct EditParams at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct EditParams at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"exposure":1,})", "trailing comma at line 1 column 15"},
      {R"({"exposure":1)", "EOF while parsing an object at line 1 column 13"},
      {positional(49), "trailing characters at line 1 column " + std::to_string(positional(49).size() - 1)},
      {positional(48).substr(0, positional(48).size() - 1) + ",]",
       "trailing comma at line 1 column " + std::to_string(positional(48).size() + 1)},
      // Plain values.
      {R"({"exposure":null})", "invalid type: null, expected f32 at line 1 column 16"},
      {"{\n  \"exposure\": null\n}", "invalid type: null, expected f32 at line 2 column 18"},
      {R"({"exposure":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 15"},
      {R"({"levels_in_white":null})", "invalid type: null, expected u8 at line 1 column 23"},
      {R"({"rotate":90.0})", "invalid type: floating point `90.0`, expected i32 at line 1 column 14"},
      {R"({"rotate":9e1})", "invalid type: floating point `9e1`, expected i32 at line 1 column 13"},
      {R"({"rotate":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
      {R"({"levels_out_white":255.0})", "invalid type: floating point `255.0`, expected u8 at line 1 column 25"},
      {R"({"levels_out_white":256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"levels_in_black":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"flip_h":1})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"filter":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"red_eye":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"masks":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      // Repetition: the known key fails even with the same value.
      {R"({"exposure":1,"exposure":1})", "duplicate field `exposure` at line 1 column 24"},
      {R"({"crop":{"x":0,"x":0}})", "duplicate field `x` at line 1 column 18"},
      // Nested records.
      {R"({"crop":{"x":0,"y":0,"w":1}})", "missing field `h` at line 1 column 27"},
      {R"({"crop":5})", "invalid type: integer `5`, expected struct Crop at line 1 column 9"},
      {R"({"crop":[0,0,640]})", "invalid length 3, expected struct Crop with 4 elements at line 1 column 17"},
      {R"({"crop":[0,0,640,480,1]})", "trailing characters at line 1 column 22"},
      {R"({"crop":[0,0,640,480,]})", "trailing comma at line 1 column 22"},
      {R"({"crop":[0,0,1.5,1]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 16"},
      {R"({"crop":[4294967296,0,0,0]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"perspective":[[0],[0,0],[0,0],[0,0]]})",
       "invalid length 1, expected an array of length 2 at line 1 column 19"},
      {R"({"perspective":[[0,0,0],[0,0],[0,0],[0,0]]})", "trailing characters at line 1 column 22"},
      {R"({"tone_curve":[{"x":0}]})", "missing field `y` at line 1 column 22"},
      {R"({"tone_curve":[[0]]})", "invalid length 1, expected struct CurvePoint with 2 elements at line 1 column 18"},
      {R"({"hsl":{"hue":[0,0,0,0,0,0,0]}})", "invalid length 7, expected an array of length 8 at line 1 column 29"},
      {R"({"hsl":{"hue":[0,0,0,0,0,0,0,0,0]}})", "trailing characters at line 1 column 32"},
      {R"({"hsl":[[],[],[],[]]})", "invalid length 0, expected an array of length 8 at line 1 column 10"},
      {R"({"grade_shadows":[0,0,0,0]})", "trailing characters at line 1 column 25"},
      {R"({"heal_spots":[[1,2,3,4]]})", "invalid length 4, expected struct HealSpot with 5 elements at line 1 column 24"},
      {R"({"red_eye":[{"x":1,"y":2}]})", "missing field `r` at line 1 column 25"},
      // Masks and their kinds.
      {mask_head + R"("Linear","params":null,"adjustments":{}}]})",
       "unknown variant `Linear`, expected one of `linear`, `radial`, `brush` at line 1 column 26"},
      {mask_head + R"(5,"params":null,"adjustments":{}}]})", "expected value at line 1 column 19"},
      {mask_head + R"({"linear":1},"params":null,"adjustments":{}}]})",
       "invalid type: integer `1`, expected unit variant at line 1 column 29"},
      {mask_head + R"({"linear":null,"radial":null},"params":0,"adjustments":{}}]})",
       "expected value at line 1 column 33"},
      {mask_head + R"("linear","adjustments":{}}]})", "missing field `params` at line 1 column 44"},
      {R"({"masks":[["linear",null]]})", "invalid length 2, expected struct Mask with 3 elements at line 1 column 25"},
      // Syntax.
      {R"({"exposure":})", "expected value at line 1 column 13"},
      {R"({"exposure" 1})", "expected `:` at line 1 column 13"},
      {R"({exposure:1})", "key must be a string at line 1 column 2"},
      {R"({"exposure":01})", "invalid number at line 1 column 14"},
      {R"({"exposure":-})", "invalid number at line 1 column 14"},
      {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":[1,]})", "trailing comma at line 1 column 10"},
      {R"({"zz":{"a":1,}})", "trailing comma at line 1 column 14"},
      {R"({"zz":tru})", "expected ident at line 1 column 10"},
      {"{\"zz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
      {"{\"zz\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"filter":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"zz":[)", "EOF while parsing a list at line 1 column 7"},
      {R"({"zz":[1,)", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& c : cases) {
    // An input that reads without error gives "", which equals none of the messages, so wrongly
    // accepting a text fails here too.
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

TEST(EditParamsRead, AbsentValuesAndBothForms) {
  const EditParams neutral;
  // These three are the only numbers whose neutral value is not zero. Filling missing keys with
  // plain zeros would therefore get exactly these wrong.
  EXPECT_EQ(neutral.levels_in_gamma, 1.0f);
  EXPECT_EQ(neutral.levels_in_white, 255);
  EXPECT_EQ(neutral.levels_out_white, 255);
  // An object without keys and an array without elements both mean the neutral record, with blanks
  // allowed around and inside the brackets.
  for (const char* text : {"{}", "[]", " \t\r\n{ }\n", "[ ]"}) EXPECT_EQ(parse_edit_params(text), neutral) << text;

  // Only a missing key takes the identity; an explicit 0 stays 0.
  EditParams p = parse_edit_params(R"({"levels_in_white":0,"levels_out_white":0,"levels_in_gamma":0})");
  EXPECT_EQ(p.levels_in_white, 0);
  EXPECT_EQ(p.levels_out_white, 0);
  EXPECT_EQ(p.levels_in_gamma, 0.0f);

  // Null reads as none for optionals; an empty list is an empty list.
  p = parse_edit_params(
      R"({"crop":null,"crop_aspect":null,"hsl":null,"filter":null,"tone_curve":null,"perspective":null,)"
      R"("grade_midtones":null,"red_eye":[]})");
  // For these optionals null and a missing key give equal records, and an empty red_eye list is
  // the same as none given.
  EXPECT_EQ(p, neutral);

  // A preset's partial record: three values set, identity levels.
  p = parse_edit_params(R"({"saturation":0.25,"contrast":0.15,"clarity":0.1})");
  EditParams want;
  want.saturation = 0.25f;
  want.contrast = 0.15f;
  want.clarity = 0.1f;
  EXPECT_EQ(p, want);

  EXPECT_EQ(parse_edit_params(R"({"rotate":90})").rotate, 90);
  // The smallest 32-bit value still reads, while 2147483648, one above the largest, is refused in
  // the failure cases.
  EXPECT_EQ(parse_edit_params(R"({"rotate":-2147483648})").rotate, std::numeric_limits<std::int32_t>::min());
  // 255 and 4294967295 are the highest values their fields can hold; one more is refused. The
  // height of 0 passes as well, because reading checks types and ranges, not whether a crop makes
  // sense.
  EXPECT_EQ(parse_edit_params(R"({"levels_out_white":255,"crop":[0,0,4294967295,0]})").crop->w, 4294967295u);

  // Keyed and positional nested records read alike.
  EXPECT_EQ(parse_edit_params(R"({"crop":[0,0,640,480]})"),
            parse_edit_params(R"({"crop":{"h":480,"w":640,"y":0,"x":0}})"));
  // The comparison above would still hold if both forms mixed up the fields in the same way, so
  // this one fixes the order as x, y, w, h.
  EXPECT_EQ(parse_edit_params(R"({"crop":[0,0,640,480]})").crop, (Crop{0, 0, 640, 480}));
  // An empty object is a present adjustment with all values zero, which is not the same as null,
  // where the optional stays empty.
  p = parse_edit_params(R"({"hsl":{}})");
  ASSERT_TRUE(p.hsl);
  EXPECT_EQ(*p.hsl, HSLAdjust{});
  // Records whose fields have absent values may stop early in the positional form: hsl gives only
  // its hue here and grade_shadows only its first number, and the rest become zero. Crop and
  // CurvePoint have no such values and need every element. The inner list of hue must still have
  // all eight.
  p = parse_edit_params(R"({"hsl":[[1,2,3,4,5,6,7,8]],"grade_shadows":[0.5],"grade_highlights":{"luminance":2}})");
  EXPECT_EQ(p.hsl->hue[7], 8.0f);
  EXPECT_EQ(p.hsl->luminance, (std::array<float, 8>{}));
  EXPECT_EQ(*p.grade_shadows, (ColorGrade{0.5f, 0, 0}));
  EXPECT_EQ(*p.grade_highlights, (ColorGrade{0, 0, 2}));
  p = parse_edit_params(R"({"perspective":{"tl":[1,2],"tr":[3,4],"br":[5,6],"bl":[7,8]},)"
                        R"("tone_curve":[[0,0],{"y":1,"x":1}],"red_eye":[[1,2,3]],"heal_spots":[{"x":1,"y":2,"r":3,)"
                        R"("source_x":4,"source_y":5}]})");
  EXPECT_EQ(p.perspective->br, (Pair{5, 6}));
  // One list may mix positional and keyed points; the second point also gives y before x.
  EXPECT_EQ(*p.tone_curve, (std::vector<CurvePoint>{{0, 0}, {1, 1}}));
  EXPECT_EQ(p.red_eye, (std::vector<RedEyeRegion>{{1, 2, 3}}));
  EXPECT_EQ(p.heal_spots, (std::vector<HealSpot>{{1, 2, 3, 4, 5}}));

  // Ten positional elements set `crop` to `exposure`; the rest are absent.
  p = parse_edit_params(R"([[1,2,3,4],0.5,90,1.5,true,false,null,0.25,0.125,2])");
  // Index 0 is crop and index 9 is exposure, so the 2 at the end is the exposure. The null at
  // index 6 leaves perspective empty.
  EXPECT_EQ(p.crop, (Crop{1, 2, 3, 4}));
  EXPECT_EQ(p.crop_aspect, 0.5f);
  EXPECT_EQ(p.rotate, 90);
  EXPECT_TRUE(p.flip_h);
  EXPECT_EQ(p.exposure, 2.0f);
  EXPECT_EQ(p.levels_in_white, 255);
  // Writing out the absent value of every key changes nothing. This also proves the table behind
  // positional(), which the failure cases rely on for their counts.
  EXPECT_EQ(parse_edit_params(positional(48)), neutral);
}

// Names must match exactly after escapes are decoded. "Exposure", "exposure " with a blank and the
// escaped spelling of "exposure2" are all unknown, so their values, even of the wrong type, are
// passed over. The value must still be well-formed JSON.
TEST(EditParamsRead, UnknownKeysAreSkippedWhateverTheyHold) {
  const EditParams plain = parse_edit_params(R"({"exposure":0.5})");
  for (const char* text : {
           R"({"zz":{"a":[1,{"b":null}],"c":"x\"y","d":-1.5e-3},"exposure":0.5})",
           R"({"exposure":0.5,"zz":1,"zz":[true,false,null]})",  // an unknown key may repeat
           R"({"Exposure":1,"exposure ":2,"exposure":0.5,"\u0065xposure2":[]})",
           R"({"zz":"\ud800","exposure":0.5})",  // skipped text is only checked for form
       }) {
    EXPECT_EQ(parse_edit_params(text), plain) << text;
  }
  // An escaped spelling of a known key is that key.
  EXPECT_EQ(parse_edit_params(R"({"\u0065xposure":0.5})"), plain);
  // The repeat is found on the decoded name, not the spelling. The first pair with its comma takes
  // 16 characters and the escaped key with its quotes 15, so the error stands at column 31, the
  // key's closing quote.
  EXPECT_EQ(parse_error(R"({"exposure":0.5,"\u0065xposure":0.5})"), "duplicate field `exposure` at line 1 column 31");
}

// A number too large or too small for a float is not an error: it becomes an infinity or a zero
// that keeps its sign. The two long literals differ only in the last digit, yet one is infinity
// and the other the largest float. Going through a double would round both to the same value and
// lose that difference, so the text has to be converted to float directly.
TEST(EditParamsRead, NumbersBeyondTheFloatRangeBecomeInfinities) {
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    // Kept as text so that the parser sees each digit; 1e400 would not even fit a double constant.
    const char* literal;
    float want;
  } cases[] = {
      {"1e400", inf},        {"-1e400", -inf},      {"3.5e38", inf},        {"-3.5e38", -inf},
      {"1e39", inf},         {"3.4028235e38", 3.4028235e38f},
      // Half an ulp above the largest float ties to even, which is infinity; just below it rounds down.
      {"340282356779733661637539395458142568448", inf},
      {"340282356779733661637539395458142568447", 3.4028235e38f},
      {"1e-400", 0.0f},      {"-1e-400", -0.0f},    {"1e-45", 1e-45f},      {"0.1", 0.1f},
      {"16777217", 16777216.0f}, {"-0", -0.0f},     {"100000000000000000000000000000", 1e29f},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"exposure":)") + c.literal + "}";
    float got = parse_edit_params(text).exposure;
    EXPECT_EQ(got, c.want) << c.literal;
    // Compared apart from the value, because -0.0 and 0.0 count as equal.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.literal;
  }
}

// The three masks use three spellings: a keyed record with its kind as {"radial":null}, a
// positional triple, and a keyed record with its kind as a string. All must give the same type of
// mask, with params kept as a JSON value that is not yet checked against the kind.
TEST(EditParamsRead, MasksKeepTheirParamsValue) {
  EditParams p = parse_edit_params(
      R"({"masks":[{"kind":{"radial":null},"params":[0.1,0.2,0.3,0.4,0.5,true],"adjustments":[1]},)"
      R"(["linear",{"b":1,"a":2.0,"b":3},{}],{"kind":"brush","params":null,"adjustments":{"clarity":0.5}}]})");
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(p.masks.size(), 3u);
  EXPECT_EQ(p.masks[0].kind, MaskKind::Radial);
  // The adjustments came as [1], so only the first field is set and the others take their absent
  // values.
  EXPECT_EQ(p.masks[0].adjustments.exposure, 1.0f);
  // read_mask_params picks the record type from the mask's kind. std::get throws if it holds
  // another type, so a wrong choice fails the test as well.
  EXPECT_EQ(std::get<RadialParams>(read_mask_params(p.masks[0])), (RadialParams{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, true}));
  // The last value of a repeated key wins; members come out in byte order.
  EXPECT_EQ(p.masks[1].params.dump(), R"({"a":2.0,"b":3})");
  // An explicit null is a valid value for params, although leaving the key out is an error.
  EXPECT_TRUE(p.masks[2].params.is_null());
  EXPECT_EQ(p.masks[2].adjustments.clarity, 0.5f);

  // A mask whose params do not fit its kind still reads as part of the record.
  p = parse_edit_params(R"({"masks":[{"kind":"linear","params":{"x1":0,"x2":1,"y2":1,"feather":0},"adjustments":{}}]})");
  // The record was accepted without y1; the gap shows only when the params are read for their
  // kind. Code that uses a mask must therefore expect read_mask_params to throw even after a
  // successful parse.
  EXPECT_EQ(mask_error(p.masks[0].kind, p.masks[0].params.dump()), "missing field `y1`");
}

// The params here are already parsed, so errors name no position. Surplus elements are also
// reported differently than in the text reader: by the whole length found, such as "invalid length
// 6" for a linear mask of five, rather than as trailing characters.
TEST(MaskParams, EachKindReadsItsRecord) {
  // The inner braces build a JSON array of integers, and these are accepted where floats are
  // expected.
  EXPECT_EQ(std::get<LinearParams>(read_mask_params(Mask{MaskKind::Linear, {1, 2, 3, 4, 5}, {}})),
            (LinearParams{1, 2, 3, 4, 5}));
  // Softness comes before strokes and "zz" is unknown, so this shows that key order is free and
  // unknown keys are skipped here too.
  Mask brush{MaskKind::Brush, nlohmann::json::parse(R"({"softness":0.5,"strokes":[[1,2,3],[4,5,6]],"zz":1})"), {}};
  EXPECT_EQ(std::get<BrushParams>(read_mask_params(brush)), (BrushParams{{{1, 2, 3}, {4, 5, 6}}, 0.5f}));

  struct {
    MaskKind kind;
    const char* params;
    const char* message;
  } cases[] = {
      {MaskKind::Linear, "[1,2,3,4]", "invalid length 4, expected struct LinearParams with 5 elements"},
      {MaskKind::Linear, "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {MaskKind::Linear, "null", "invalid type: null, expected struct LinearParams"},
      {MaskKind::Linear, "\"x\"", "invalid type: string \"x\", expected struct LinearParams"},
      {MaskKind::Linear, R"({"x1":"a","y1":0,"x2":0,"y2":0,"feather":0})", "invalid type: string \"a\", expected f32"},
      {MaskKind::Radial, "[1,2,3,4,5]", "invalid length 5, expected struct RadialParams with 6 elements"},
      {MaskKind::Radial, "[1,2,3,4,5,1]", "invalid type: integer `1`, expected a boolean"},
      {MaskKind::Radial, "true", "invalid type: boolean `true`, expected struct RadialParams"},
      {MaskKind::Brush, "[[[1,2]],0]", "invalid length 2, expected an array of length 3"},
      {MaskKind::Brush, "[[[1,2,3,4]],0]", "invalid length 4, expected fewer elements in array"},
      {MaskKind::Brush, R"({"strokes":5,"softness":0})", "invalid type: integer `5`, expected a sequence"},
      {MaskKind::Brush, R"({"strokes":[]})", "missing field `softness`"},
      {MaskKind::Brush, "[[],0,1]", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_error(c.kind, c.params), c.message) << c.params;
}

// Pins the exact text for the neutral record, then single pieces of a filled one. Keys come in
// declared order, optionals without a value are written as null and not left out, and floats keep
// a decimal point (0.0) while integers have none (0).
TEST(EditParamsWrite, NeutralRecordAndValueForms) {
  const std::string neutral =
      R"({"crop":null,"crop_aspect":null,"rotate":0,"straighten":0.0,"flip_h":false,"flip_v":false,)"
      R"("perspective":null,"lens_distortion":0.0,"chromatic_aberration":0.0,"exposure":0.0,"contrast":0.0,)"
      R"("highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0,"tone_curve":null,"red_curve":null,)"
      R"("green_curve":null,"blue_curve":null,"levels_in_black":0,"levels_in_gamma":1.0,"levels_in_white":255,)"
      R"("levels_out_black":0,"levels_out_white":255,"temperature":0.0,"tint":0.0,"saturation":0.0,)"
      R"("vibrance":0.0,"hsl":null,"grade_shadows":null,"grade_midtones":null,"grade_highlights":null,)"
      R"("clarity":0.0,"texture":0.0,"dehaze":0.0,"sharpen":0.0,"sharpen_radius":0.0,"noise_luminance":0.0,)"
      R"("noise_color":0.0,"vignette":0.0,"vignette_feather":0.0,"grain_amount":0.0,"grain_size":0.0,)"
      R"("filter":null,"filter_intensity":0.0,"red_eye":[],"heal_spots":[],"masks":[]})";
  EXPECT_EQ(edit_params_to_json(EditParams{}), neutral);
  // The written form must also read back, which ties this text to the absent values used by the
  // reader.
  EXPECT_EQ(parse_edit_params(neutral), EditParams{});

  EditParams p;
  p.crop = Crop{1, 2, 3, 4};
  p.exposure = 0.1f;
  // The minus sign must survive writing, as the expected "-0.0" shows.
  p.contrast = -0.0f;
  // JSON has no infinity or NaN, so this field and the next are written as null. It makes the text
  // unreadable as a record, which the last check uses.
  p.highlights = std::numeric_limits<float>::infinity();
  p.shadows = std::numeric_limits<float>::quiet_NaN();
  p.whites = 16777216.0f;
  p.blacks = 3.4028235e38f;
  p.hsl = HSLAdjust{};
  p.hsl->hue[0] = 0.5f;
  p.grade_midtones = ColorGrade{1, 2, 3};
  p.filter = std::string("a\"b\\c\n\x01\xc3\xa9/");
  p.masks.push_back(Mask{MaskKind::Brush, nlohmann::json::parse(R"({"z":[1,2.5],"a":"x"})"), {1, 0, 0, 0, 0.5f}});
  const std::string text = edit_params_to_json(p);
  for (const char* part : {
           R"({"crop":{"x":1,"y":2,"w":3,"h":4},"crop_aspect":null,)",
           R"("exposure":0.1,"contrast":-0.0,"highlights":null,"shadows":null,"whites":16777216.0,)",
           R"("hsl":{"hue":[0.5,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"saturation":[0.0,)",
           R"("grade_midtones":{"hue":1.0,"saturation":2.0,"luminance":3.0},)",
           "\"filter\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9/\"",
           R"("masks":[{"kind":"brush","params":{"a":"x","z":[1,2.5]},)"
           R"("adjustments":{"exposure":1.0,"contrast":0.0,"saturation":0.0,"temperature":0.0,"clarity":0.5}}]})",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n in " << text;
  }
  // The output is compact. This works only as long as no string put into the record above contains
  // a blank.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The largest float reads back as itself.
  const std::size_t at = text.find("\"blacks\":") + 9;
  // The 9 skips "blacks": with its quotes and colon, and the number runs up to the next comma.
  // Only its value is compared, so the choice of digits stays free.
  EXPECT_EQ(std::stof(text.substr(at, text.find(',', at) - at)), 3.4028235e38f);
  // A non-finite value was written as null, which no plain number accepts.
  EXPECT_EQ(parse_error(text), "invalid type: null, expected f32 at line 1 column " +
                                   std::to_string(text.find("\"highlights\":null") + 17));
}

namespace {

// Mixes plain zeros, hundredths from -10 to 10, fractions between -1 and 1, and any finite bit
// pattern, so that tiny and huge values turn up too. In the second case a draw of 1500 becomes 500
// and then 5.0.
float random_float(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return 0.0f;
    case 1: return static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 100.0f;
    case 2: return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    default: {
      float f;
      // Draws again on infinity or NaN, because those are written as null and could never make the
      // round trip.
      do {
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        std::memcpy(&f, &bits, sizeof f);
      } while (!std::isfinite(f));
      return f;
    }
  }
}

// Builds any JSON value for a mask's params. At depths 0 to 2 all seven cases are open; from depth
// 3 only the five scalar ones are, so containers nest at most three deep. That ends the recursion
// and stays far below the reader's nesting limit.
nlohmann::json random_json(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 2 ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng() % 2000) - 1000;
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 4: return std::string(rng() % 2 ? "t\"\\\n\xc3\xa9" : "plain");
    case 5: {
      nlohmann::json a = nlohmann::json::array();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      // Keys are single random letters, so a repeated letter overwrites the earlier value and the
      // object may end up with fewer than n members.
      nlohmann::json o = nlohmann::json::object();
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        o[std::string(1, static_cast<char>('a' + rng() % 26))] = random_json(rng, depth + 1);
      return o;
    }
  }
}

// Fills the fields with values that fit their types but need not make sense as an edit, since
// reading does not judge that. A field added to EditParams must be set here as well, or the round
// trip would only ever see its neutral value.
EditParams random_record(std::mt19937_64& rng) {
  auto f = [&] { return random_float(rng); };
  auto u32 = [&] { return static_cast<std::uint32_t>(rng()); };
  auto maybe = [&] { return rng() % 2 == 0; };
  EditParams p;
  // Items in braces are evaluated from left to right, so the draws are used in a fixed order.
  if (maybe()) p.crop = Crop{u32(), u32(), u32(), u32()};
  if (maybe()) p.crop_aspect = f();
  // Keeps the low 32 bits of the draw, which makes negative turns as likely as positive ones.
  p.rotate = static_cast<std::int32_t>(rng());
  p.straighten = f();
  p.flip_h = maybe();
  p.flip_v = maybe();
  if (maybe()) p.perspective = PerspectivePoints{{f(), f()}, {f(), f()}, {f(), f()}, {f(), f()}};
  for (float* v : {&p.lens_distortion, &p.chromatic_aberration, &p.exposure, &p.contrast, &p.highlights, &p.shadows,
                   &p.whites, &p.blacks, &p.levels_in_gamma, &p.temperature, &p.tint, &p.saturation, &p.vibrance,
                   &p.clarity, &p.texture, &p.dehaze, &p.sharpen, &p.sharpen_radius, &p.noise_luminance,
                   &p.noise_color, &p.vignette, &p.vignette_feather, &p.grain_amount, &p.grain_size,
                   &p.filter_intensity})
    *v = f();
  for (auto* c : {&p.tone_curve, &p.red_curve, &p.green_curve, &p.blue_curve}) {
    if (!maybe()) continue;
    // With n of 0 the curve is present but empty. That is not the same as no curve, and the round
    // trip must keep the two apart.
    c->emplace();
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) (*c)->push_back({f(), f()});
  }
  for (std::uint8_t* v : {&p.levels_in_black, &p.levels_in_white, &p.levels_out_black, &p.levels_out_white})
    *v = static_cast<std::uint8_t>(rng());
  if (maybe()) {
    p.hsl.emplace();
    for (auto* a : {&p.hsl->hue, &p.hsl->saturation, &p.hsl->luminance})
      for (float& v : *a) v = f();
  }
  for (auto* g : {&p.grade_shadows, &p.grade_midtones, &p.grade_highlights})
    if (maybe()) *g = ColorGrade{f(), f(), f()};
  // The second text holds a quote, a backslash, a tab, a control character without a short escape,
  // and a three-byte character.
  if (maybe()) p.filter = rng() % 2 ? std::string("mono") : std::string("q\"\\\t\x1f\xe2\x82\xac");
  for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) p.red_eye.push_back({u32(), u32(), u32()});
  for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) p.heal_spots.push_back({u32(), u32(), u32(), u32(), u32()});
  // Kind and params are drawn independently, so they often do not fit together. That is fine here,
  // as the record reader keeps params without checking them.
  for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i)
    p.masks.push_back(Mask{static_cast<MaskKind>(rng() % 3), random_json(rng, 0), {f(), f(), f(), f(), f()}});
  return p;
}

}  // namespace

TEST(EditParamsWrite, RandomRecordsSurviveARoundTrip) {
  // A fixed seed makes a failing record come back on the next run.
  std::mt19937_64 rng(20240613);
  for (int i = 0; i < 2000; ++i) {
    const EditParams r = random_record(rng);
    const std::string text = edit_params_to_json(r);
    const EditParams back = parse_edit_params(text);
    ASSERT_EQ(back, r) << text;
    // Writing again must give the same text. This catches what comparing floats lets pass, such as
    // a zero that lost its minus sign.
    ASSERT_EQ(edit_params_to_json(back), text);
  }
}

TEST(EditParamsRead, HostileNestingNeitherCrashesNorRecurses) {
  // Deep enough that a reader calling itself once for each level would run out of stack.
  constexpr std::size_t kDeep = 1'000'000;
  // An unknown key's value is skipped at any depth.
  std::string text = R"({"zz":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  EXPECT_EQ(parse_edit_params(text), EditParams{});
  // The same depth through objects: a million times {"a":, then a 1, then as many closing braces.
  text = R"({"zz":)" + repeat(R"({"a":)", kDeep) + "1" + std::string(kDeep, '}') + "}";
  EXPECT_EQ(parse_edit_params(text), EditParams{});

  // What is read counts against the limit: the record's own brace is level 1,
  // the masks list 2, the mask 3, so params may open 124 more levels.
  const std::string head = R"({"masks":[{"kind":"linear","params":)";
  const std::string tail = R"(,"adjustments":{}}]})";
  text = head + std::string(124, '[') + std::string(124, ']') + tail;
  // 3 + 124 makes 127 levels, the deepest that is accepted; the text below opens a 128th and fails
  // at that bracket.
  EXPECT_EQ(parse_edit_params(text).masks.size(), 1u);
  text = head + std::string(125, '[') + std::string(125, ']') + tail;
  EXPECT_EQ(parse_error(text), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 125));
  // These brackets are never closed, yet the error is the nesting limit at the same column and not
  // an early end of input. Reading stops at the 125th bracket, however many follow.
  text = head + std::string(kDeep, '[');
  EXPECT_EQ(parse_error(text), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 125));
}
