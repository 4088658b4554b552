# AsyncSSH's SFTP client at a chosen version: transfers, stat flags, times and permissions set and read back,
# rename with overwrite, OPEN with desired access and flags, the end of a listing, REALPATH's control byte and LINK.
# Prints one "name: value" line for each check.
#
#   python3 SftpAsyncClient.py PORT USER PASSWORD VERSION WORKFOLDER

import asyncio
import os
import sys

import asyncssh


def show(name, value):
    print('%s: %s' % (name, value), flush=True)


async def outcome(call):
    try:
        result = await call
        return 'ok' if result is None else result
    except asyncssh.SFTPError as error:
        return 'error %d' % error.code


async def run(port, user, password, version, work):
    async with asyncssh.connect('127.0.0.1', port, username=user, password=password, known_hosts=None,
                                client_keys=None) as connection:
        async with connection.start_sftp_client(sftp_version=version) as sftp:
            show('version', sftp.version)
            source = os.path.join(work, 'source-%d.bin' % version)
            with open(source, 'wb') as file:
                file.write(os.urandom(3 * 1024 * 1024 + 17))
            await sftp.put(source, 'async.bin')
            back = os.path.join(work, 'back-%d.bin' % version)
            await sftp.get('async.bin', back)
            show('round-trip', int(open(source, 'rb').read() == open(back, 'rb').read()))

            attributes = await sftp.stat('async.bin')
            show('size', attributes.size)
            show('has-mtime', int(attributes.mtime is not None))
            await sftp.utime('async.bin', (1000000000, 1200000000))
            attributes = await sftp.stat('async.bin')
            show('mtime-set', attributes.mtime)
            # Permissions set by SETSTAT: applied at version 4, refused as unsupported at 5 and 6.
            before = (await sftp.stat('async.bin')).permissions & 0o7777
            show('chmod', await outcome(sftp.chmod('async.bin', 0o600 if before != 0o600 else 0o640)))
            show('mode-changed', int((await sftp.stat('async.bin')).permissions & 0o7777 != before))

            await sftp.put(source, 'other.bin')
            show('rename-existing', await outcome(sftp.rename('other.bin', 'async.bin')))
            if version >= 5:
                show('rename-overwrite', await outcome(sftp.rename('other.bin', 'async.bin',
                                                                   flags=asyncssh.FXR_OVERWRITE)))
                access = asyncssh.ACE4_READ_DATA | asyncssh.ACE4_WRITE_DATA | asyncssh.ACE4_READ_ATTRIBUTES
                async with sftp.open56('opened.txt', access, asyncssh.FXF_CREATE_NEW) as file:
                    await file.write('created')
                show('create-new-again', await outcome(sftp.open56('opened.txt', access, asyncssh.FXF_CREATE_NEW)))
                async with sftp.open56('opened.txt', asyncssh.ACE4_READ_DATA, asyncssh.FXF_OPEN_EXISTING) as file:
                    show('open-existing', await file.read())

            await sftp.mkdir('listing')
            for index in range(120):
                async with sftp.open('listing/f%03d' % index, 'w') as file:
                    await file.write('x')
            # AsyncSSH reads version 6's attrib-bits-valid field at version 5 too, so it cannot read the attribute
            # bits of a version 5 listing; its listings are read at 4 and 6.
            if version != 5:
                show('listed', len(await sftp.listdir('listing')))

            if version >= 6:
                show('realpath-missing-no-check',
                     await sftp.realpath('no-such-file', check=asyncssh.FXRP_NO_CHECK))
                show('realpath-missing-stat-if',
                     await sftp.realpath('no-such-file', check=asyncssh.FXRP_STAT_IF_EXISTS))
                show('realpath-missing-stat-always',
                     await outcome(sftp.realpath('no-such-file', check=asyncssh.FXRP_STAT_ALWAYS)))
                show('realpath-compose', await sftp.realpath('listing', 'f001', check=asyncssh.FXRP_STAT_ALWAYS))
                # Composed parts end where resolving them one by one ends: empty parts change nothing, a colon is
                # part of a name, and a part from the root starts again.
                composed = [(('listing', '', 'a:b', '', '..', 'f001', ''), 'listing/f001'),
                            (('listing', '/tmp', '', 'c:d', 'x'), '/tmp/c:d/x'),
                            (('', ''), '.')]
                show('realpath-compose-same', [int(await sftp.realpath(*parts, check=asyncssh.FXRP_NO_CHECK) ==
                                                   await sftp.realpath(alone, check=asyncssh.FXRP_NO_CHECK))
                                               for parts, alone in composed])
                # Each part is checked in turn: at stat always a missing part fails the request even when a later
                # part leaves it again; at stat if it is passed over.
                always, maybe = asyncssh.FXRP_STAT_ALWAYS, asyncssh.FXRP_STAT_IF_EXISTS
                checked = [(('no-such-file', '..'), always, 'error 2'),
                           (('listing', 'no-such', 'a', '..', '..', 'f001'), always, 'error 2'),
                           (('listing', '', '.', 'f001'), always, 'listing/f001'),
                           (('no-such-file', '..'), maybe, '.'),
                           (('listing', 'no-such', 'a/b', '../..', '..', 'f001'), maybe, 'listing/f001'),
                           (('no-such', 'a', '..', 'b'), maybe, 'no-such/b'),
                           # Parts that climb out of a missing name and go deeper: each checked against what came
                           # before, and the one that lands on a file is there.
                           (('no-such', '../a/b', '../a/b', '../a/b'), maybe, 'a/a/a/b'),
                           (('no-such', '../listing/x', '../f001'), maybe, 'listing/f001'),
                           (('no-such', 'x/y', '../../../listing/x', '', '../f001', '.'), maybe, 'listing/f001')]
                same = []
                for parts, check, expected in checked:
                    answer = await outcome(sftp.realpath(*parts, check=check))
                    answer = getattr(answer, 'filename', answer)
                    answer = answer.decode() if isinstance(answer, bytes) else answer
                    if not expected.startswith('error'):
                        expected = await sftp.realpath(expected, check=asyncssh.FXRP_NO_CHECK)
                    same.append(int(answer == expected))
                show('realpath-checked', same)
                show('link', await outcome(sftp.link('async.bin', 'hard.bin')))
                show('hard-size', (await sftp.stat('hard.bin')).size)
            else:
                show('link', await outcome(sftp.link('async.bin', 'hard.bin')))


def main():
    port, user, password, version, work = sys.argv[1:6]
    asyncio.run(run(int(port), user, password, int(version), work))


main()
