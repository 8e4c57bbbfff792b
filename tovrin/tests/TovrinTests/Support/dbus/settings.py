'''The desktop portal's Settings, for tests: ReadOne and the older Read over
a table of settings, Change to alter one and announce it, and BeOld to
answer as a portal from before ReadOne. The parameter "settings" lists the
settings held from the start (never announced), each [group, key, D-Bus type
(u, i, b, d or s), value].'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False

READ = (
    'key = (str(args[0]), str(args[1]))\n'
    'if key not in self.settings:\n'
    '    raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")\n'
)


TYPES = {'u': dbus.UInt32, 'i': dbus.Int32, 'b': dbus.Boolean, 'd': dbus.Double, 's': dbus.String}


def load(mock, parameters):
    mock.settings = {}
    for group, key, kind, value in parameters.get('settings', []):
        mock.settings[(group, key)] = TYPES[kind](value)
    mock.old = False
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(2))
    mock.AddMethods(MAIN_IFACE, [
        ('ReadOne', 'ss', 'v',
         'if self.old:\n'
         '    raise dbus.exceptions.DBusException("no ReadOne", name="org.freedesktop.DBus.Error.UnknownMethod")\n'
         + READ + 'ret = self.settings[key]'),
        # The older form: the value in one more variant.
        ('Read', 'ss', 'v', READ + 'value = self.settings[key]\nret = type(value)(value, variant_level=2)'),
        ('ReadAll', 'as', 'a{sa{sv}}', 'ret = {}'),
        # Test helpers: set a setting (announced), forget one (not announced).
        ('Change', 'ssv', '',
         'self.settings[(str(args[0]), str(args[1]))] = args[2]\n'
         'self.EmitSignal("org.freedesktop.portal.Settings", "SettingChanged", "ssv", [args[0], args[1], args[2]])'),
        ('Forget', 'ss', '', 'self.settings.pop((str(args[0]), str(args[1])), None)'),
        # From now on answer as a portal from before ReadOne.
        ('BeOld', '', '', 'self.old = True'),
    ])
