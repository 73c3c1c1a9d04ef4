// redis_probe: a command link and a subscriber link to one Redis server, run
// by the Python tests and driven through a control socket.
//
//   redis_probe --redis HOST:PORT [--subscribe CHANNEL] [--no-publisher]
//               [--ping-ms N] [--reply-timeout-ms N] [--connect-timeout-ms N]
//               [--backoff-ms N] [--backoff-max-ms N]
//               [--outbox-commands N] [--outbox-bytes N]
//
// Standard input must be a connected stream socket (the test's end of a
// socketpair): it reads commands from it, one a line, and writes what
// happens to it, one event a line:
//
//   in:  publish CHANNEL TEXT    stats    quit
//   out: ready
//        pub up dropped=N unanswered=N | pub down WHY | pub retry MS WHY
//        sub up | sub down WHY | sub retry MS WHY
//        message CHANNEL TEXT
//        published TEXT receivers=N | not-published TEXT dropped|unanswered
//        stats queued=N in_flight=N dropped=N unanswered=N
//
// It exits when told to quit or when the test's end of the socket closes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "asynchat/asynchat.h"
#include "asynchat/event_loop.h"
#include "redis_command_link.h"
#include "redis_subscriber.h"

namespace {

using redis::milliseconds;

class control_channel : public async_chat {
 public:
  control_channel(int fd, asynchat::event_loop& loop) : async_chat(fd), loop_(loop) {
    set_terminator("\n");
  }
  void set_publisher(redis::redis_command_link* pub) { pub_ = pub; }

  void say(const std::string& line) { send(line + "\n"); }

  void collect_incoming_data(const std::string& data) override { line_ += data; }
  void found_terminator() override {
    std::string line;
    line.swap(line_);
    if (line == "quit") {
      loop_.stop();
    } else if (line == "stats" && pub_ != nullptr) {
      say("stats queued=" + std::to_string(pub_->queued()) + " in_flight=" +
          std::to_string(pub_->in_flight()) + " dropped=" + std::to_string(pub_->dropped()) +
          " unanswered=" + std::to_string(pub_->unanswered()));
    } else if (line.rfind("publish ", 0) == 0 && pub_ != nullptr) {
      publish(line.substr(8));
    } else {
      say("error unknown command: " + line);
    }
  }
  void handle_close() override { loop_.stop(); }
  void handle_error(int) override { loop_.stop(); }

 private:
  void publish(const std::string& rest) {
    const std::size_t space = rest.find(' ');
    const std::string channel = rest.substr(0, space);
    const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    pub_->publish(channel, text, [this, text](redis::outcome o, const redis::resp_value& r) {
      if (o == redis::outcome::replied) {
        say("published " + text + " receivers=" + std::to_string(r.integer));
      } else {
        say("not-published " + text + (o == redis::outcome::dropped ? " dropped" : " unanswered"));
      }
    });
  }

  asynchat::event_loop& loop_;
  redis::redis_command_link* pub_ = nullptr;
  std::string line_;
};

// The events of one link, as lines that start with its name.
redis::link_events announce(control_channel& out, const std::string& name, bool with_losses) {
  return {[&out, name](const std::string& why) { out.say(name + " down " + why); },
          [&out, name, with_losses](const redis::link_losses& lost) {
            out.say(name + " up" +
                    (with_losses ? " dropped=" + std::to_string(lost.dropped) +
                                       " unanswered=" + std::to_string(lost.unanswered)
                                 : ""));
          },
          [&out, name](const std::string& why, milliseconds delay) {
            out.say(name + " retry " + std::to_string(delay.count()) + " " + why);
          }};
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "redis_probe: %s\n", why);
  std::exit(2);
}

struct probe_args {
  redis::command_options options;
  std::vector<std::string> channels;
  bool publisher = true;
};

probe_args parse(int argc, char** argv) {
  probe_args a;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-publisher") {
      a.publisher = false;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + name).c_str());
    const std::string value = argv[++i];
    const auto ms = [&] { return milliseconds(std::atol(value.c_str())); };
    const auto count = [&] { return static_cast<std::size_t>(std::atol(value.c_str())); };
    if (name == "--redis") {
      if (!redis::parse_address(value, &a.options)) usage("--redis wants HOST:PORT");
    } else if (name == "--subscribe") {
      a.channels.push_back(value);
    } else if (name == "--ping-ms") {
      a.options.ping_interval = ms();
    } else if (name == "--reply-timeout-ms") {
      a.options.reply_timeout = ms();
    } else if (name == "--connect-timeout-ms") {
      a.options.connect_timeout = ms();
    } else if (name == "--backoff-ms") {
      a.options.backoff_initial = ms();
    } else if (name == "--backoff-max-ms") {
      a.options.backoff_max = ms();
    } else if (name == "--outbox-commands") {
      a.options.outbox.max_commands = count();
    } else if (name == "--outbox-bytes") {
      a.options.outbox.max_bytes = count();
    } else {
      usage(("unknown option " + name).c_str());
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const probe_args args = parse(argc, argv);
  asynchat::event_loop loop;
  control_channel control(0, loop);
  loop.add(&control);

  std::unique_ptr<redis::redis_command_link> pub;
  if (args.publisher) {
    pub = std::make_unique<redis::redis_command_link>(loop, args.options,
                                                      announce(control, "pub", true));
    control.set_publisher(pub.get());
  }
  std::unique_ptr<redis::redis_subscriber> sub;
  if (!args.channels.empty()) {
    sub = std::make_unique<redis::redis_subscriber>(
        loop, args.options,
        [&control](const redis::message& m) {
          control.say("message " + m.channel + " " + m.payload);
        },
        announce(control, "sub", false));
    for (const std::string& c : args.channels) sub->subscribe(c);
  }
  control.say("ready");
  if (pub) pub->start();
  if (sub) sub->start();
  loop.stop_on_signals();
  loop.run();
  control.set_publisher(nullptr);
  return 0;
}
