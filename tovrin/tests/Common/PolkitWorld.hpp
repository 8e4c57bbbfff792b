#pragma once
// polkitd as the clamshell helper sees it: python-dbusmock's polkitd
// template on a private system bus, plus the users at the active session
// (polkit_world.py beside this file). The helper is pointed at it with
// DBUS_SYSTEM_BUS_ADDRESS=address().
//
//   PolkitWorld polkit;
//   ASSERT_TRUE(polkit.startGranting(geteuid())) << polkit.failure();
//   polkit.activeUsers({geteuid(), 65534});    // later: who is at the session

#include "Common/PrivateSystemBus.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/types.h>

namespace tovrin::testing {

class PolkitWorld {
public:
    bool start()
    {
        return bus_.start() &&
               bus_.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/Common/polkit_world.py",
                                  QStringLiteral("org.freedesktop.PolicyKit1"));
    }
    // Started, granting the helper's action to `user` at the active session.
    bool startGranting(uid_t user)
    {
        if (!start()) {
            return false;
        }
        allow({QString::fromUtf8(HelperInstallation::polkitAction.data(),
                                 static_cast<int>(HelperInstallation::polkitAction.size()))});
        activeUsers({user});
        return true;
    }
    const std::string& failure() const { return bus_.failure(); }
    std::string address() const { return bus_.address(); }

    // The actions granted to the users at the active session.
    void allow(const QStringList& actions) { call(QStringLiteral("SetAllowed"), {actions}); }
    void activeUsers(const std::vector<uid_t>& users)
    {
        QDBusArgument list;
        list.beginArray(QMetaType::fromType<uint>());
        for (uid_t user : users) {
            list << static_cast<uint>(user);
        }
        list.endArray();
        call(QStringLiteral("SetActiveUsers"), {QVariant::fromValue(list)});
    }
    void hang() { call(QStringLiteral("SimulateHang"), {true}); }
    // Every subject polkit was asked about: "unix-process pid=… start-time=… uid=… flags=…".
    std::vector<std::string> subjects()
    {
        std::vector<std::string> result;
        for (const auto& subject : call(QStringLiteral("Subjects"), {}).arguments().value(0).toStringList()) {
            result.push_back(subject.toStdString());
        }
        return result;
    }

private:
    QDBusMessage call(const QString& method, const QVariantList& arguments)
    {
        auto reply = bus_.mock(QStringLiteral("org.freedesktop.PolicyKit1"), method, arguments,
                               QStringLiteral("/org/freedesktop/PolicyKit1/Authority"));
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply;
    }

    tovrin::testing::PrivateSystemBus bus_;
};

}  // namespace tovrin::testing
