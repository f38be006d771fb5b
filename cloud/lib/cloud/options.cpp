/*
 * Turns the command line and a few environment variables into one set of options, or into an error
 * text. parse_options first walks the arguments, checking each value as it is read, and then
 * checks how the options fit together, so their order on the command line doesn't matter there.
 * The environment is consulted only after the walk, for what the arguments left open. The first
 * problem ends the work with the error set and the options only partly filled, so a caller must
 * look at help and error before using them.
 */
#include "cloud/options.h"

#include <fstream>
#include <sstream>

#include "cloud/proxy.h"
#include "cloud/text.h"

namespace velmora::cloud {

// The defaults named in this text are written by hand, apart from the initial values in Options. A
// change to the port, the address or the operator's company name has to be made in both places.
std::string usage_text() {
    return "usage: velmora-cloud (--db FILE | --pg URI) [--port N] [--bind ADDRESS]\n"
           "                     [--max-events N]\n"
           "                     [--seed-demo] [--quiet] [--behind-proxy [--trusted-proxy ADDR]...]\n"
           "                     [--master-user NAME] [--master-password-file FILE]\n"
           "                     [--master-company NAME]\n"
           "\n"
           "  --db FILE                 SQLite database file (created when missing)\n"
           "  --pg URI                  PostgreSQL database shared by several service\n"
           "                            processes, e.g. postgresql://user@host:5432/db\n"
           "                            (env VELMORA_CLOUD_PG); tables go to its\n"
           "                            current schema\n"
           "  --port N                  TCP port, default 8750; 0 picks a free port\n"
           "  --bind ADDRESS            listening address, default 127.0.0.1\n"
           "  --max-events N            most events in one pull answer (default: no limit)\n"
           "  --seed-demo               create the demo shop account when it is missing\n"
           "  --quiet                   no request log lines\n"
           "  --behind-proxy            a reverse proxy on this host forwards every call: the\n"
           "                            client's address is the last in X-Forwarded-For\n"
           "  --trusted-proxy ADDR      the proxy's address (repeatable): only its calls may\n"
           "                            name the client; default the loopback addresses\n"
           "  --master-user NAME        the operator's account (env VELMORA_CLOUD_MASTER_USER)\n"
           "  --master-password-file F  file holding the operator's password\n"
           "                            (env VELMORA_CLOUD_MASTER_PASSWORD)\n"
           "  --master-company NAME     company name of the operator's account (default Master)\n";
}

namespace {

// Leaves out untouched when the text is refused, so the default stays. The cast is sound only
// while lo and hi lie within the range of int, as they do for both callers.
bool parse_int(const std::string& s, long long lo, long long hi, int& out) {
    auto v = parse_non_negative(s);
    if (!v || *v < lo || *v > hi) return false;
    out = static_cast<int>(*v);
    return true;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::function<const char*(const char*)>& getenv) {
    ParsedOptions r;
    Options& o = r.options;
    std::string password_file;
    bool have_user = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_inline = false;
        // Splits "--name=value" at the first equals sign, so the value may hold more of them:
        // "--pg=host=db user=x" gives the value "host=db user=x".
        if (a.rfind("--", 0) == 0) {
            auto eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                has_inline = true;
            }
        }
        // Fetches the value of the current option, either from behind the equals sign or from the
        // next argument. Moving i on makes the loop skip that argument. The value is taken as it
        // stands, even when it starts with dashes. An inline value may be empty, as in "--db=",
        // which is why has_inline is kept apart from the value itself.
        auto take = [&](std::string& out) -> bool {
            if (has_inline) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                r.error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Refuses a value for a plain switch, since "--quiet=no" would otherwise turn it on.
        auto flag = [&]() -> bool {
            if (has_inline) {
                r.error = a + " takes no value";
                return false;
            }
            return true;
        };

        std::string v;
        if (a == "-h" || a == "--help") {
            // Help ends the reading at once: later arguments are not looked at, and the checks
            // below, such as the need for a store, don't apply.
            r.help = true;
            return r;
        } else if (a == "--port") {
            if (!take(v)) return r;
            if (!parse_int(v, 0, 65535, o.port)) {
                r.error = "--port needs a number from 0 to 65535";
                return r;
            }
        } else if (a == "--db") {
            if (!take(o.db)) return r;
            // An empty name must be refused here, because further down an empty db or pg means
            // that the option was not given.
            if (o.db.empty()) {
                r.error = "--db needs a file name";
                return r;
            }
        } else if (a == "--pg") {
            if (!take(o.pg)) return r;
            if (o.pg.empty()) {
                r.error = "--pg needs a connection URI";
                return r;
            }
        } else if (a == "--bind") {
            if (!take(o.bind)) return r;
        } else if (a == "--max-events") {
            if (!take(v)) return r;
            // 0 is refused because it stands for "no limit" in Options; leaving the option out
            // gives that.
            if (!parse_int(v, 1, 100000000, o.max_events)) {
                r.error = "--max-events needs a number of at least 1";
                return r;
            }
        } else if (a == "--seed-demo") {
            if (!flag()) return r;
            o.seed_demo = true;
        } else if (a == "--quiet") {
            if (!flag()) return r;
            o.quiet = true;
        } else if (a == "--behind-proxy") {
            if (!flag()) return r;
            o.behind_proxy = true;
        } else if (a == "--trusted-proxy") {
            if (!take(v)) return r;
            if (!parse_ip(v)) {
                r.error = "--trusted-proxy needs an IP address";
                return r;
            }
            o.trusted_proxies.push_back(v);
        } else if (a == "--master-user") {
            if (!take(o.master_user)) return r;
            // Records that the option was given, even with an empty value. "--master-user="
            // therefore keeps the environment's user name out instead of falling back to it.
            have_user = true;
        } else if (a == "--master-password-file") {
            if (!take(password_file)) return r;
        } else if (a == "--master-company") {
            if (!take(o.master_company)) return r;
        } else {
            // By now an inline value has been cut off, so for a mistyped "--master-pasword=abc"
            // the message shows the option's name and not the password.
            r.error = "unknown argument: " + printable(a, 80);
            return r;
        }
    }

    if (!o.trusted_proxies.empty() && !o.behind_proxy) {
        r.error = "--trusted-proxy is for --behind-proxy";
        return r;
    }
    if (!o.db.empty() && !o.pg.empty()) {
        r.error = "--db and --pg cannot be used together: choose one store";
        return r;
    }
    if (o.db.empty() && o.pg.empty()) {
        // The variable counts only when neither store was named, so "--db" can be used while it is
        // set without causing the conflict above. An empty variable is treated like an unset one.
        if (const char* env = getenv("VELMORA_CLOUD_PG"); env && *env) o.pg = env;
    }
    if (o.db.empty() && o.pg.empty()) {
        r.error = "--db FILE or --pg URI (or VELMORA_CLOUD_PG) is required";
        return r;
    }
    if (o.bind.empty()) {
        r.error = "--bind needs an address";
        return r;
    }
    if (!have_user) {
        if (const char* env = getenv("VELMORA_CLOUD_MASTER_USER")) o.master_user = env;
    }
    if (!password_file.empty()) {
        // Opened as binary so that the password's bytes arrive unchanged on every platform.
        std::ifstream in(password_file, std::ios::binary);
        if (!in) {
            r.error = "cannot read the master password file";
            return r;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        o.master_password = ss.str();
        // Removes all line-end characters at the end, so "secret\r\n" becomes "secret"; blanks
        // before them stay part of the password. A file with nothing else in it leaves the
        // password empty, which is refused below and not replaced from the environment.
        while (!o.master_password.empty() &&
               (o.master_password.back() == '\n' || o.master_password.back() == '\r')) {
            o.master_password.pop_back();
        }
    } else if (const char* env = getenv("VELMORA_CLOUD_MASTER_PASSWORD")) {
        o.master_password = env;
    }

    // Without this, a password that has no account to go with would be ignored and the service
    // would start without an operator. It also applies when the password comes from the
    // environment.
    if (o.master_user.empty() && !o.master_password.empty()) {
        r.error = "a master password was given but no master user (--master-user)";
        return r;
    }
    if (!o.master_user.empty()) {
        if (!valid_username(o.master_user)) {
            r.error = "the master user name may hold letters, digits and . _ - @ + (at most 64)";
            return r;
        }
        if (o.master_password.empty()) {
            r.error =
                "the master user needs a password (--master-password-file or "
                "VELMORA_CLOUD_MASTER_PASSWORD)";
            return r;
        }
        // Counted in bytes, with the same minimum that the operator's password reset applies to
        // company accounts.
        if (o.master_password.size() < 6) {
            r.error = "the master password needs at least 6 characters";
            return r;
        }
        // Checked only when there is an operator's account, as the name is used for nothing else
        // here. Trimming serves the test alone; the stored name keeps its blanks.
        if (trim(o.master_company).empty()) {
            r.error = "--master-company needs a name";
            return r;
        }
    }
    return r;
}

}  // namespace velmora::cloud
