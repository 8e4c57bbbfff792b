'''A dbusmock service that answers some of its methods late, or never.

Run as "answer_late.py <dbusmock's arguments>" with TOVRIN_ANSWER_LATE set to
"Method=seconds" or "Method=never" (several joined by commas). The service is
alive meanwhile: libdbus answers Peer.Ping at once, other methods answer as
usual, and the method's work is done at once; only its reply waits, as a
portal frontend's does while its backend is slow. It counts every method call
it gets, and the replies it holds; org.tovrin.TestLate's Calls(s) and
Pending() on any of its objects tell them, at once, and its Answer(s, d)
changes how it answers a method from then on (seconds; below 0: never, 0: at
once).
'''

import collections
import os
import runpy
import sys

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

calls = collections.Counter()
pending = 0
held = []  # replies never sent, kept so nothing frees them
rules = {}
for rule in filter(None, os.environ.get('TOVRIN_ANSWER_LATE', '').split(',')):
    method, _, when = rule.partition('=')
    rules[method] = None if when == 'never' else float(when)

original_reply = dbus.service._method_reply_return
original_message = dbus.service.Object._message_cb


def late_reply(connection, message, method_name, signature, *retval):
    global pending
    if message.get_member() not in rules:
        return original_reply(connection, message, method_name, signature, *retval)
    pending += 1
    seconds = rules[message.get_member()]
    # A descriptor the method returns is closed once it has returned (as
    # logind's template does): the late reply carries a copy taken now.
    if signature:
        retval = tuple(dbus.types.UnixFd(value) if code == 'h' and isinstance(value, int) else value
                       for code, value in zip(dbus.Signature(signature), retval))
    if seconds is None:
        held.append(message)
        return None

    def send():
        global pending
        pending -= 1
        original_reply(connection, message, method_name, signature, *retval)
        return False

    GLib.timeout_add(int(seconds * 1000), send)
    return None


def counting_message(self, connection, message):
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        if message.get_interface() == 'org.tovrin.TestLate':
            reply = dbus.lowlevel.MethodReturnMessage(message)
            if message.get_member() == 'Calls':
                reply.append(calls[str(message.get_args_list()[0])], signature='u')
            elif message.get_member() == 'Answer':
                method, seconds = message.get_args_list()
                if seconds == 0:
                    rules.pop(str(method), None)
                else:
                    rules[str(method)] = None if seconds < 0 else float(seconds)
            else:
                reply.append(pending, signature='u')
            connection.send_message(reply)
            return None
        calls[message.get_member()] += 1
    return original_message(self, connection, message)


dbus.service._method_reply_return = late_reply
dbus.service.Object._message_cb = counting_message

sys.argv[0] = 'dbusmock'
runpy.run_module('dbusmock', run_name='__main__', alter_sys=True)
