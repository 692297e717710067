/*
 * Runs the geometry verbs, which compute locally through DisplayGeometryCalculator and never use
 * the IPC services in CommandIO. runGeometry finds the verb in kVerbs and passes it the remaining
 * words. The verb parses them, pulls typed values out (most through a Reader), calls the
 * calculator and hands one line of JSON to finish. Each verb owns one error string that must start
 * empty, because its being non-empty is what marks a failure. Values may be dereferenced only
 * after that check.
 */
#include "GeometryCommands.h"

#include <optional>
#include <string>

#include "ArgumentParser.h"
#include "geometry/DisplayGeometryCalculator.h"
#include "json/Json.h"

namespace qvdctl {

namespace G = DisplayGeometryCalculator;

namespace {

// Kept by hand alongside kHelp and kVerbs: a new or changed verb needs an edit in all three, since
// nothing derives one from another.
constexpr std::string_view kOverview =
    "  geometry logical-size W H\n"
    "  geometry arranged-origin --main X,Y,W,H --size W,H --arrangement A\n"
    "  geometry negotiate --screen WxH [--decoder WxH] [--align WAxHA] --max-fps N --preset P\n"
    "  geometry extended-desktop --pixel WxH --logical WxH --fps N\n"
    "  geometry source-rect --source WxH --screen WxH [--decoder WxH] [--align WAxHA]\n"
    "                       --max-fps N [--max-long-edge N] [--max-short-edge N]\n"
    "  geometry map-point --x X --y Y --rect X,Y,W,H\n";

// The defaults quoted near the end repeat the literals in readPhoneSpec and sourceRect, so a
// change there must be made here too.
constexpr std::string_view kHelp =
    "usage: qvdctl geometry VERB [OPTIONS]\n"
    "\n"
    "Prints what the helper's geometry code computes, as one line of JSON.\n"
    "\n"
    "  logical-size W H\n"
    "      The size the virtual display accepts for a requested W x H points\n"
    "      (512..1920 x 320..1440, even).                      {\"width\",\"height\"}\n"
    "  arranged-origin --main X,Y,W,H --size W,H --arrangement A\n"
    "      Top-left corner for a display of the given size beside the main display.\n"
    "      A is bottom, right, left or top.                     {\"x\",\"y\"}\n"
    "  negotiate --screen WxH [--decoder WxH] [--align WAxHA] --max-fps N --preset P\n"
    "      Stream geometry for a remote screen. P is largerText, standard or moreSpace.\n"
    "  extended-desktop --pixel WxH --logical WxH --fps N\n"
    "      An extended-desktop size for a negotiated geometry, or null.\n"
    "  source-rect --source WxH --screen WxH [--decoder WxH] [--align WAxHA] --max-fps N\n"
    "              [--max-long-edge N] [--max-short-edge N]\n"
    "      Stream geometry for an existing display of the given size in points.\n"
    "  map-point --x X --y Y --rect X,Y,W,H\n"
    "      Maps fractions of the remote picture onto the rectangle, or null.\n"
    "      X and Y may be nan or inf.                           {\"x\",\"y\"}\n"
    "\n"
    "negotiate, extended-desktop and source-rect print\n"
    "  {\"pixelWidth\",\"pixelHeight\",\"logicalWidth\",\"logicalHeight\",\"fps\"}.\n"
    "--decoder defaults to 3840x2160, --align to 16x2, --max-long-edge to 1920 and\n"
    "--max-short-edge to 1280. Numbers may carry a leading minus sign.\n"
    "Bad arguments print one line on standard error and exit with status 2.\n";

using Args = std::span<const std::string_view>;

// Collects the first failure; later lookups are skipped once one failed.
class Reader {
  public:
    // Both arguments are held by reference and must outlive the reader. `error` has to be empty at
    // this point, or every lookup is skipped.
    Reader(const ArgumentParser& parser, std::string& error) : parser_(parser), error_(error) {}

    // The message doubles as the failure state. The parse functions write to the same string, so
    // their failures show up here without any extra bookkeeping.
    bool failed() const { return !error_.empty(); }

    // Returning early after a failure keeps the first message from being overwritten. With both
    // --main and --size missing, the user is told about --main, which is read first.
    std::optional<std::string_view> required(std::string_view name) {
        if (failed())
            return std::nullopt;
        std::optional<std::string_view> v = parser_.option(name);
        if (!v)
            error_ = "missing option " + std::string(name);
        return v;
    }

    // An empty lookup means either that the option is absent or that an earlier read failed, and
    // the fallback is returned in both cases. A returned value therefore does not prove success:
    // after a missing --screen, reading --max-long-edge still answers 1920. Callers must test
    // failed() before using results.
    std::optional<int64_t> integer(std::string_view name, std::optional<int64_t> fallback = {}) {
        std::optional<std::string_view> v = lookup(name, fallback.has_value());
        if (!v)
            return fallback;
        return parseInteger(*v, name, error_);
    }
    // Follows the same fallback rule as integer, with the pair taken as width then height.
    std::optional<std::pair<int64_t, int64_t>> size(
        std::string_view name, std::optional<std::pair<int64_t, int64_t>> fallback = {}) {
        std::optional<std::string_view> v = lookup(name, fallback.has_value());
        if (!v)
            return fallback;
        return parseSize(*v, name, error_);
    }
    // A present result holds exactly `count` finite values, which is what lets callers index it
    // without checking its size.
    std::optional<std::vector<double>> numbers(std::string_view name, size_t count) {
        std::optional<std::string_view> v = required(name);
        if (!v)
            return std::nullopt;
        return parseNumberList(*v, count, name, error_);
    }
    std::optional<double> number(std::string_view name, bool allowNonFinite) {
        std::optional<std::string_view> v = required(name);
        if (!v)
            return std::nullopt;
        return parseNumber(*v, name, error_, allowNonFinite);
    }
    // Converts an option's text through the calculator's own lookup function, so the accepted
    // names are defined there and not here. `kind` is the word used in the message, as in: unknown
    // preset "big".
    template <typename T>
    std::optional<T> named(std::string_view name, std::optional<T> (*fromRaw)(std::string_view),
                           std::string_view kind) {
        std::optional<std::string_view> v = required(name);
        if (!v)
            return std::nullopt;
        std::optional<T> value = fromRaw(*v);
        if (!value)
            error_ = "unknown " + std::string(kind) + " \"" + std::string(*v) + "\"";
        return value;
    }

  private:
    // Absence is silent for an optional option and an error for a required one. Either way nothing
    // is looked up once a read has failed.
    std::optional<std::string_view> lookup(std::string_view name, bool optional) {
        if (failed())
            return std::nullopt;
        return optional ? parser_.option(name) : required(name);
    }
    const ArgumentParser& parser_;
    std::string& error_;
};

// Shared by negotiate, extended-desktop and source-rect, so the three print the same keys in the
// same order, as kHelp promises.
std::string recordJSON(const G::NegotiatedGeometry& g) {
    std::string out;
    json::ObjectWriter(out)
        .integer("pixelWidth", g.pixelWidth)
        .integer("pixelHeight", g.pixelHeight)
        .integer("logicalWidth", g.logicalWidth)
        .integer("logicalHeight", g.logicalHeight)
        .integer("fps", g.fps)
        .finish();
    return out;
}

std::string pointJSON(const G::Point& p) {
    std::string out;
    json::ObjectWriter(out).number("x", p.x).number("y", p.y).finish();
    return out;
}

// Parses the options of one verb; on failure reports it and answers the exit status.
std::optional<ArgumentParser> parseOptions(Args args,
                                           std::initializer_list<std::string_view> allowed,
                                           CommandIO& io, int& status) {
    // `status` is written only on failure, and the usage line has already been printed by then.
    // The caller just returns it.
    std::string error;
    std::optional<ArgumentParser> parser = ArgumentParser::parse(args, allowed, error);
    if (!parser) {
        status = usageError(io, error);
    } else if (!parser->positionals().empty()) {
        status = usageError(
            io, "unexpected argument \"" + std::string(parser->positionals().front()) + "\"");
        // Stray positionals are found after a successful parse, so the parser is dropped to give
        // callers a single sign of failure, an empty result.
        parser.reset();
    }
    return parser;
}

// Prints either the error or the JSON, never both. The `json` argument is built before this
// function runs, so its check cannot protect a caller that dereferences an empty optional while
// building it; that is why verbs test for failure first.
int finish(CommandIO& io, const std::string& error, const std::string& json) {
    if (!error.empty())
        return usageError(io, error);
    io.out << json << '\n';
    return kExitOk;
}

// Takes its numbers as positionals, so it cannot use parseOptions, which refuses them. With no
// allowed names, any word starting with "--" is an unknown option, while "-5" still arrives as a
// number.
int logicalSize(Args args, CommandIO& io) {
    std::string error;
    std::optional<ArgumentParser> parser = ArgumentParser::parse(args, {}, error);
    if (!parser)
        return usageError(io, error);
    const auto& words = parser->positionals();
    if (words.size() != 2)
        return usageError(io, "logical-size needs exactly two numbers: W H");
    std::optional<int64_t> w = parseInteger(words[0], "width", error);
    // Skipping the height after a bad width leaves the width's message in place.
    std::optional<int64_t> h = w ? parseInteger(words[1], "height", error) : std::nullopt;
    if (!w || !h)
        return usageError(io, error);
    auto [width, height] = G::virtualDisplayLogicalSize(*w, *h);
    std::string out;
    json::ObjectWriter(out).integer("width", width).integer("height", height).finish();
    return finish(io, error, out);
}

int arrangedOrigin(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto parser = parseOptions(args, {"--main", "--size", "--arrangement"}, io, status);
    if (!parser)
        return status;
    std::string error;
    Reader r(*parser, error);
    auto main = r.numbers("--main", 4);
    auto size = r.numbers("--size", 2);
    auto arrangement = r.named("--arrangement", &G::arrangementFromRawValue, "arrangement");
    if (r.failed())
        return usageError(io, error);
    // The lists are passed on in the order they were typed: X, Y, W, H for the main display, then
    // W, H for the new one.
    G::Point p = G::arrangedOrigin({(*main)[0], (*main)[1], (*main)[2], (*main)[3]},
                                   {(*size)[0], (*size)[1]}, *arrangement);
    return finish(io, error, pointJSON(p));
}

// The PhoneDisplaySpec fields that negotiate and source-rect share.
std::optional<G::PhoneDisplaySpec> readPhoneSpec(Reader& r) {
    // Only --screen and --max-fps are required. The order of the reads decides which problem is
    // reported when there are several.
    auto screen = r.size("--screen");
    auto decoder = r.size("--decoder", std::make_pair<int64_t, int64_t>(3840, 2160));
    auto align = r.size("--align", std::make_pair<int64_t, int64_t>(16, 2));
    auto maxFps = r.integer("--max-fps");
    // The reason is already in the reader's error string, so callers need no check of this result
    // itself: their own failed() test covers it, and reads made in between do nothing.
    if (r.failed())
        return std::nullopt;
    G::PhoneDisplaySpec spec;
    spec.screenWidthPx = screen->first;
    spec.screenHeightPx = screen->second;
    spec.maxDecodeWidth = decoder->first;
    spec.maxDecodeHeight = decoder->second;
    spec.widthAlignment = align->first;
    spec.heightAlignment = align->second;
    spec.maxFps = *maxFps;
    return spec;
}

int negotiate(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto parser = parseOptions(args, {"--screen", "--decoder", "--align", "--max-fps", "--preset"},
                               io, status);
    if (!parser)
        return status;
    std::string error;
    Reader r(*parser, error);
    auto spec = readPhoneSpec(r);
    auto preset = r.named("--preset", &G::scalePresetFromRawValue, "preset");
    // This one test covers the spec and the preset together, so both can be dereferenced below.
    if (r.failed())
        return usageError(io, error);
    return finish(io, error, recordJSON(G::negotiate(*spec, *preset)));
}

int extendedDesktop(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto parser = parseOptions(args, {"--pixel", "--logical", "--fps"}, io, status);
    if (!parser)
        return status;
    std::string error;
    Reader r(*parser, error);
    auto pixel = r.size("--pixel");
    auto logical = r.size("--logical");
    auto fps = r.integer("--fps");
    if (r.failed())
        return usageError(io, error);
    auto g =
        G::extendedDesktop({pixel->first, pixel->second, logical->first, logical->second, *fps});
    // Having no extended size is an answer, not an error: it prints null and exits with status 0.
    return finish(io, error, g ? recordJSON(*g) : std::string("null"));
}

int sourceRect(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto parser = parseOptions(args,
                               {"--source", "--screen", "--decoder", "--align", "--max-fps",
                                "--max-long-edge", "--max-short-edge"},
                               io, status);
    if (!parser)
        return status;
    std::string error;
    Reader r(*parser, error);
    auto source = r.size("--source");
    auto spec = readPhoneSpec(r);
    // These two reads come after readPhoneSpec and have fallbacks, so they hold values even when
    // it failed. The test below must stay ahead of their use.
    auto maxLong = r.integer("--max-long-edge", 1920);
    auto maxShort = r.integer("--max-short-edge", 1280);
    if (r.failed())
        return usageError(io, error);
    return finish(io, error,
                  recordJSON(G::negotiateSourceRect(source->first, source->second, *spec, *maxLong,
                                                    *maxShort)));
}

int mapPoint(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto parser = parseOptions(args, {"--x", "--y", "--rect"}, io, status);
    if (!parser)
        return status;
    std::string error;
    Reader r(*parser, error);
    // Passing true lets nan and inf through to the calculator, so its handling of them can be
    // observed. The rectangle gets no such exemption, because parseNumberList accepts finite
    // numbers only.
    auto x = r.number("--x", true);
    auto y = r.number("--y", true);
    auto rect = r.numbers("--rect", 4);
    if (r.failed())
        return usageError(io, error);
    auto p = G::mapNormalizedPoint(*x, *y, {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]});
    return finish(io, error, p ? pointJSON(*p) : std::string("null"));
}

struct Verb {
    std::string_view name;
    int (*run)(Args, CommandIO&);
};

// Names are matched whole, with no abbreviations. The functions share one signature so that
// runGeometry can call whichever entry matches.
constexpr Verb kVerbs[] = {
    {"logical-size", logicalSize}, {"arranged-origin", arrangedOrigin},
    {"negotiate", negotiate},      {"extended-desktop", extendedDesktop},
    {"source-rect", sourceRect},   {"map-point", mapPoint},
};

int runGeometry(Args args, CommandIO& io) {
    // Help is searched for before anything is parsed, since the verbs would otherwise reject
    // "--help" as an unknown option. It wins wherever it stands, even after an unknown verb or in
    // the place of an option's value.
    for (std::string_view word : args) {
        if (word == "--help" || word == "-h") {
            io.out << kHelp;
            return kExitOk;
        }
    }
    // Must precede the table search, which reads args.front() and would be undefined on an empty
    // span.
    if (args.empty())
        return usageError(io, "geometry needs a verb (see qvdctl geometry --help)");
    for (const Verb& verb : kVerbs) {
        if (verb.name == args.front())
            return verb.run(args.subspan(1), io);
    }
    return usageError(io, "unknown geometry verb \"" + std::string(args.front()) + "\"");
}

}  // namespace

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the header is what makes this one visible to others.
const CommandGroup geometryCommands = {"geometry", kOverview, runGeometry};

}  // namespace qvdctl
