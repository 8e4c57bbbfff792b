'''polkitd for the helper's tests: python-dbusmock's polkitd template, which
decides by the action (SetAllowed, AllowUnknown, SimulateHang), plus the
users at the active session: with SetActiveUsers(uids), a unix-process
subject of any other user is refused, as polkit refuses an inactive or
remote user an allow_active action. Subjects() lists every subject it was
asked about, as "kind pid=… start-time=… uid=… flags=…".

    python3 -m dbusmock --system --template polkit_world.py
'''

import dbus
from dbusmock import MOCK_IFACE
from dbusmock.templates import polkitd
# The template's own methods, served unchanged.
from dbusmock.templates.polkitd import (  # noqa: F401
    BUS_NAME, MAIN_OBJ, MAIN_IFACE, SYSTEM_BUS, RegisterAuthenticationAgent, AllowUnknown, SetAllowed, SetDelay,
    SimulateHang, SimulateHangActions, ReleaseHangingCalls, HaveHangingCalls)


def load(mock, parameters):
    polkitd.load(mock, parameters)
    mock.active_users = None
    mock.subjects = []


@dbus.service.method(MAIN_IFACE,
                     in_signature='(sa{sv})sa{ss}us',
                     out_signature='(bba{ss})',
                     async_callbacks=('ok_cb', 'err_cb'))
def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id, ok_cb, err_cb):
    kind, fields = subject
    described = ' '.join(f'{key}={int(fields[key])}' for key in ('pid', 'start-time', 'uid') if key in fields)
    self.subjects.append(f'{kind} {described} flags={int(flags)}')
    if self.active_users is not None and (kind != 'unix-process' or int(fields.get('uid', -1)) not in self.active_users):
        ok_cb((False, False, {}))
        return
    polkitd.CheckAuthorization(self, subject, action_id, details, flags, cancellation_id, ok_cb, err_cb)


@dbus.service.method(MOCK_IFACE, in_signature='au', out_signature='')
def SetActiveUsers(self, uids):
    self.active_users = [int(uid) for uid in uids]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Subjects(self):
    return self.subjects
