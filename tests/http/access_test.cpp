#include "http/access.h"

#include "site.h"

#include <climits>

using namespace quorvel;
using qtest::Site;

namespace {

// A served tree with a password file (alice/secret, bob/hunter2) and a group file beside it.
class Access : public Site {
protected:
    // http_check_access against `file` from 10.0.0.7, and the line it wrote.
    std::pair<int, std::string> login(const std::string& file, const std::string& credentials)
    {
        log.clear();
        char user[HTACCESS_USER_SIZE];
        int result =
            http_check_access(file.c_str(), credentials.c_str(), user, "10.0.0.7", sizeof(user));
        return {result, log.text()};
    }

    std::string passwords = dir.write("passwd", "alice:secret\nbob:hunter2\n");
    std::string groups = dir.write("groups", "staff: carol\nadmin: alice\nusers: bob, alice\n");
};

} // namespace

TEST_F(Access, PasswordAndGroupFiles)
{
    // Credentials as a client sends them: bob:hunter2; alice:secreT, alice, alice:secret NUL x,
    // ev LF e:x; alice:secret and alice:secre; bob:pw.
    EXPECT_EQ(login(passwords, "Ym9iOmh1bnRlcjI=").first, 1);
    const std::pair<std::string, std::string> refusals[] = {
        {"YWxpY2U6c2VjcmVU", "10566): invalid password for alice ip:10.0.0.7 entered\n"},
        // Credentials that do not split into a name and a password are never shown: they
        // may be a password alone.
        {"not base64!", "10524): could not decode string \"(hidden)\" from ip:10.0.0.7\n"},
        {"YWxpY2U=", "10534): missing password string from user (hidden), ip:10.0.0.7\n"},
        // A zero byte would make "secret\0junk" equal to "secret".
        {"YWxpY2U6c2VjcmV0AHg=", "10524): could not decode string \"(hidden)\" from ip:10.0.0.7\n"},
        // Control characters a client sends are escaped in the log.
        {"ZXYKZTp4", "10575): unknown user ev\\x0Ae attempted to login from ip:10.0.0.7\n"}};
    for (const auto& [credentials, line] : refusals)
        EXPECT_EQ(login(passwords, credentials), std::pair(0, "error (http_check_access, " + line));
    // The last line keeps its last character without a line feed; CR LF ends lines too; the
    // tail of an over-long line is not a line of its own.
    std::string last = dir.write("last", "bob:x\r\nalice:secret");
    EXPECT_EQ(login(last, "YWxpY2U6c2VjcmV0").first, 1);
    EXPECT_EQ(login(last, "YWxpY2U6c2VjcmU=").first, 0);
    std::string over = dir.write("over", "carol:" + std::string(600, 'p') + "bob:pw\n");
    EXPECT_EQ(login(over, "Ym9iOnB3").first, 0);

    char group[HTACCESS_GROUP_SIZE];
    auto group_of = [&](const std::string& file, const char* user) -> std::string {
        return http_get_group(file.c_str(), user, group, sizeof(group)) == 1 ? group : "<none>";
    };
    // The first group listing the user wins; members are split at blanks , ; and :; a group
    // name too long for the output is passed over rather than cut.
    EXPECT_EQ(group_of(groups, "alice"), "admin");
    EXPECT_EQ(group_of(groups, "ali"), "<none>");
    std::string mixed =
        dir.write("mixed", std::string(200, 'g') + ": alice\nnocolon alice\r\nops:x;alice:y\r\n");
    EXPECT_EQ(group_of(mixed, "alice"), "ops");
    EXPECT_EQ(group_of(mixed, "y"), "ops");
    log.clear();
    EXPECT_EQ(group_of(dir.file("none"), "alice"), "<none>");
    EXPECT_EQ(log.text(), "error (http_get_group, 10449): No such file or directory\n");
}

TEST(AccessRules, AddressPrefixesAndGroupNamesMatchWholeFields)
{
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"10.1", "10.1.2.3", true},        {"10.1.", "10.1.2.3", true},
        {"10.1", "10.10.0.1", false},      {"10.1.", "10.10.0.1", false},
        {"10.", "110.1.2.3", false},       {"10.1.2.3", "10.1.2.30", false},
        {"10.1", "::ffff:10.1.2.3", true}, {"10.1", "::FFFF:10.10.2.3", false},
        {"::ffff:10.1", "10.1.2.3", true}, {"2001:DB8:", "2001:db8::1", true},
        {"2001:db", "2001:db8::1", false}, {"all", "192.168.0.1", true},
        {"192.168.0.1", "", false}};
    for (auto [prefix, client, expected] : cases)
        EXPECT_EQ(http_address_match(prefix, client), expected) << prefix << " / " << client;
    EXPECT_FALSE(http_group_listed("admins", "admin"));
    EXPECT_FALSE(http_group_listed("superadmin", "admin"));
    EXPECT_TRUE(http_group_listed("  staff\tadmins admin  ", "admin"));
    EXPECT_FALSE(http_group_listed("admin", ""));
}

TEST_F(Site, PathTooLongToSearchForAccessFilesIsRefusedNeverUnprotected)
{
    qtest::SocketPair pair;
    request_data* request = receive(pair, "GET / HTTP/1.0\r\n\r\n");
    for (auto [rel, is_dir] :
         {std::pair{"/" + std::string(PATH_MAX - root.size() - 8, 'x') + "/f", 0},
          {"/" + std::string(PATH_MAX, 'z'), 1}}) {
        request->flags = REQUEST_GET;
        EXPECT_EQ(http_check_htaccess(request, (root + rel).c_str(), is_dir), -1);
        EXPECT_EQ(request->flags, REQUEST_GET | REQUEST_FAILED);
        EXPECT_EQ(request->status, STATUS_AUTH_REQUIRED);
    }
    request_destroy(&request);
}

TEST_F(Access, AccessFilesTheNearestGovernsItsTree)
{
    const std::string ok = "HTTP/1.0 200 OK", refused = "HTTP/1.0 401 Authorization required";
    dir.write("www/docs/deep/x.txt", "x");
    // An access file above the root does not govern the tree below it.
    dir.write(".htaccess", "deny from \n");
    EXPECT_EQ(status("/docs/deep/x.txt"), ok);
    // Below one, files and listings need a known user with the right password, sent as Basic.
    dir.write("www/.htaccess", "AuthUserFile " + passwords + "\nrequire valid-user\n");
    for (std::string credentials :
         {"", "Bearer YWxpY2U6c2VjcmV0", "Basic YWxpY2U6d3Jvbmc=", "Basic Ym9iOmh1bnRlcjI="}) {
        authorization = credentials.empty() ? "" : "Authorization: " + credentials + "\r\n";
        for (const char* path : {"/docs/deep/x.txt", "/docs/deep/", "/"})
            EXPECT_EQ(status(path), credentials.ends_with("I=") ? ok : refused)
                << path << credentials;
    }
    EXPECT_EQ(status("/.htaccess"), "HTTP/1.0 403 Forbidden");
    // A nearer file replaces the root's rules for its tree; a directory has its own.
    dir.write("www/docs/.htaccess", "allow from 10.\n");
    EXPECT_EQ(status("/docs/deep/x.txt"), refused);
    EXPECT_EQ(status("/docs"), refused);
    EXPECT_EQ(status("/a.txt"), ok);
    peer = "10.9.8.7";
    EXPECT_EQ(status("/docs/deep/x.txt"), ok);
}

TEST_F(Access, AccessFilesAddressRules)
{
    // Rows with client addresses a loopback client cannot have; the rest run on the wire.
    const std::tuple<std::string, std::string, bool> rows[] = {
        {"allow from 127.0.0.1\n", "::ffff:127.0.0.1", true},
        {"Deny from 10. \n", "10.1.2.3", false},
        {"deny from 10.\n", "110.1.2.3", true},
        // Text that is no address prefix refuses everyone.
        {"deny from localhost\n", "127.0.0.1", false},
        {"deny from 10.0.0.0/8\n", "127.0.0.1", false},
        // A refusing line stops the reading; a later deny still refuses.
        {"deny from 110.1\nallow from 110.1\n", "110.1.2.3", false},
        {"allow from 110.1\ndeny from 110.1.2\n", "110.1.2.3", false},
        {"ALLOW FROM 10.9 110.1\n", "110.1.2.3", true},
        // What cannot be read might hide a refusing rule: a line too long for the reader.
        {"allow from 127.0.0.1\n#" + std::string(3000, 'x') + "\n", "127.0.0.1", false}};
    dir.write("www/r/a", "a");
    authorization = "Authorization: Basic bm9ib2R5Omh1bnRlcjI=\r\n";
    for (const auto& [rules, address, expected] : rows) {
        dir.write("www/r/.htaccess", rules);
        peer = address;
        EXPECT_EQ(status("/r/a"),
                  expected ? "HTTP/1.0 200 OK" : "HTTP/1.0 401 Authorization required")
            << rules << address;
    }
    // An access "file" that is a directory or a dangling link refuses too.
    std::filesystem::create_directories(root + "/d/.htaccess");
    dir.write("www/d/a", "a");
    dir.write("www/e/a", "a");
    std::filesystem::create_symlink(dir.file("gone"), root + "/e/.htaccess");
    for (const char* path : {"/d/a", "/e/a"})
        EXPECT_EQ(status(path), "HTTP/1.0 401 Authorization required") << path;
}
