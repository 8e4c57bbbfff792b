'''A Secret Service that owns its name and nothing more: enough for a check
that the service is there.'''

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False


def load(_mock, _parameters):
    pass
