// URLs and percent-encoding.
//
// URL::parse splits "scheme://user:password@host:port/path?query#fragment" (and URLs without
// an authority such as "mailto:x@example.com") into its parts. It is strict in the way the
// platform's URL parser is: text without a scheme, with white space, control characters,
// bytes outside ASCII, characters that must be escaped ("<", ">", "\"", "{", "|", ...), a
// malformed "%" escape or a bad port is not a URL. Encode such text first (percentEncodeQuery).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

class URL {
public:
    // Nothing for text that is not a URL with a scheme (see above).
    static std::optional<URL> parse(std::string_view text);

    // The text the URL was parsed from.
    const std::string& absoluteString() const { return text_; }
    // Lower-cased ("HTTPS" -> "https").
    std::string scheme() const;
    // As written, percent-decoded, without the brackets of an IPv6 literal; empty when the URL
    // has no authority.
    std::string host() const;
    std::optional<int> port() const { return port_; }
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Percent-decoded ("/a%20b" -> "/a b"). For a URL without an authority it is everything
    // between the scheme and the query ("mailto:x@y" -> "x@y").
    std::string path() const;
    // As written (still percent-encoded), without the "?" / "#".
    std::string query() const { return query_.value_or(std::string()); }
    std::string fragment() const { return fragment_.value_or(std::string()); }
    bool hasQuery() const { return query_.has_value(); }
    bool hasFragment() const { return fragment_.has_value(); }
    // The last non-empty component of path(); "/" for the root path; empty for an empty path.
    std::string lastPathComponent() const;

    // Query items in order: name -> value, both percent-decoded ("+" stays "+"). A component
    // without "=" has no value; "a=" has the empty value; "&&" yields an item with an empty
    // name and no value. Empty when the URL has no query or an empty one.
    struct QueryItem {
        std::string name;
        std::optional<std::string> value;
        friend bool operator==(const QueryItem&, const QueryItem&) = default;
    };
    std::vector<QueryItem> queryItems() const;

private:
    URL() = default;
    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_, password_;
    std::string host_;  // raw, brackets removed
    std::optional<int> port_;
    std::string path_;  // raw
    std::optional<std::string> query_, fragment_;
};

// Percent-encodes every byte outside the platform's URL-query allowed set: ALPHA DIGIT
// - . _ ~ ! $ & ' ( ) * + , ; = : @ / ?  ("&", "=", "+", "/" and "?" stay as they are; a space
// becomes %20, "%" becomes %25, bytes outside ASCII become %XX in upper case).
std::string percentEncodeQuery(std::string_view text);
// Percent-encodes every byte except ALPHA DIGIT - . _ ~ (for a single query name or value).
std::string percentEncodeUnreserved(std::string_view text);
// Decodes %XX escapes (either case); invalid escapes ("%", "%4", "%zz") are kept as they are.
std::string percentDecode(std::string_view text);

}  // namespace qm::platform
