// URL parsing, query items and percent-encoding.
#include <gtest/gtest.h>

#include <string>

#include "qmplatform/url.hpp"

using qm::platform::percentDecode;
using qm::platform::percentEncodeQuery;
using qm::platform::URL;
using Item = URL::QueryItem;

TEST(URL, SplitsEveryComponent) {
    auto url = URL::parse("HTTPS://me:secret@Analytics.Quelmar.io:8443/mobile/api/some%20event?bid=1&x=%2F#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "HTTPS://me:secret@Analytics.Quelmar.io:8443/mobile/api/some%20event?bid=1&x=%2F#top");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "me");
    EXPECT_EQ(url->password(), "secret");
    EXPECT_EQ(url->host(), "Analytics.Quelmar.io");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/mobile/api/some event");
    EXPECT_EQ(url->lastPathComponent(), "some event");
    EXPECT_EQ(url->query(), "bid=1&x=%2F");
    EXPECT_EQ(url->fragment(), "top");

    auto plain = URL::parse("http://example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port(), std::nullopt);
    EXPECT_EQ(plain->path(), "");
    EXPECT_EQ(plain->lastPathComponent(), "");
    EXPECT_FALSE(plain->hasQuery());
    EXPECT_EQ(URL::parse("http://h/")->lastPathComponent(), "/");
    EXPECT_EQ(URL::parse("http://h/a/b/")->lastPathComponent(), "b");
    EXPECT_EQ(URL::parse("http://[::1]:8080/x")->host(), "::1");
    EXPECT_EQ(URL::parse("http://[::1]:8080/x")->port(), 8080);

    auto mail = URL::parse("mailto:someone@example.com?subject=hi");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme(), "mailto");
    EXPECT_EQ(mail->host(), "");
    EXPECT_EQ(mail->path(), "someone@example.com");
    EXPECT_EQ(mail->query(), "subject=hi");
    EXPECT_EQ(URL::parse("qmapp://open/inbox")->host(), "open");
}

TEST(URL, RefusesTextThatIsNotAURL) {
    for (const char* text : {"", "no scheme here", "/relative/path", "example.com/path", "1http://x.com",
                             ":nothing", "http://exa mple.com/", "http://x.com/a b", "http://x.com/%zz",
                             "http://x.com/%4", "http://x.com:99999/", "http://x.com:8a/", "http://x.com/a#b#c",
                             "http://x.com/\xC3\xA9", "http://x.com/<tag>", "http://x.com/a\"b", "http://[::1/",
                             "http://x.com/\n"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

TEST(URL, QueryItemsAreSplitInOrderAndDecoded) {
    auto url = URL::parse("https://h/p?a=1&flag&=anonymous&empty=&enc=%41%2B+b%26c&&eq=x=y&a=2");
    ASSERT_TRUE(url);
    const std::vector<Item> expected{{"a", "1"},        {"flag", std::nullopt}, {"", "anonymous"},
                                     {"empty", ""},     {"enc", "A++b&c"},      {"", std::nullopt},
                                     {"eq", "x=y"},     {"a", "2"}};
    EXPECT_EQ(url->queryItems(), expected);
    EXPECT_TRUE(URL::parse("https://h/p")->queryItems().empty());
    EXPECT_TRUE(URL::parse("https://h/p?")->queryItems().empty());
    EXPECT_EQ(URL::parse("https://h/p?%E2%82%AC=%C3%A9#x=1")->queryItems(),
              (std::vector<Item>{{"\xE2\x82\xAC", "\xC3\xA9"}}));

    // A value of 60000 bytes, sent as 180000 characters of escapes.
    std::string escaped;
    for (int i = 0; i < 60000; ++i) escaped += "%7A";
    auto longURL = URL::parse("https://h/p?before=1&long=" + escaped + "&after=2");
    ASSERT_TRUE(longURL);
    const auto items = longURL->queryItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].name, "long");
    EXPECT_EQ(items[1].value, std::string(60000, 'z'));
    EXPECT_EQ(items[2], (Item{"after", "2"}));
}

TEST(URL, PercentEncodingKeepsTheQueryAllowedSet) {
    EXPECT_EQ(percentEncodeQuery("a b&c=d+e/f?g:h@i~j-k.l_m!$'()*,;"), "a%20b&c=d+e/f?g:h@i~j-k.l_m!$'()*,;");
    EXPECT_EQ(percentEncodeQuery("caf\xC3\xA9 \xE2\x82\xAC"), "caf%C3%A9%20%E2%82%AC");
    EXPECT_EQ(percentEncodeQuery("100%#\"<>[]{}|\\^`\n"), "100%25%23%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60%0A");

    EXPECT_EQ(qm::platform::percentEncodeUnreserved("a b&c=d/\xC3\xA9~"), "a%20b%26c%3Dd%2F%C3%A9~");

    EXPECT_EQ(percentDecode("%41%62%e9%C3%A9+x"), "Ab\xE9\xC3\xA9+x");
    EXPECT_EQ(percentDecode("100% sure %4 %zz %"), "100% sure %4 %zz %");

    // Every byte survives the round trip, and what comes out of the encoder is a valid URL query.
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    const std::string encoded = percentEncodeQuery(all);
    EXPECT_EQ(percentDecode(encoded), all);
    auto url = URL::parse("https://h/p?v=" + encoded);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->query(), "v=" + encoded);
}
