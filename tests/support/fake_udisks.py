#!/usr/bin/python3
"""A stand-in for udisksd on a private bus, for the tests of the drive list
and the write.

It owns org.freedesktop.UDisks2 on the bus given with --address and exports
what the program uses of UDisks2: the ObjectManager at /org/freedesktop/UDisks2
(GetManagedObjects, InterfacesAdded, InterfacesRemoved), Drive objects (Eject,
PowerOff), Block objects (OpenDevice, Rescan, Format), PartitionTable
(CreatePartitionAndFormat), Partition and Filesystem (Mount, Unmount), each
with org.freedesktop.DBus.Properties and PropertiesChanged. OpenDevice opens
the drive's target (a regular file or a loop device the test made) with the
flags it was given and hands the descriptor over, as udisksd does.

For a drive backed by a regular file the calls that make a stick do their
work in user space, with the tools udisksd would run: Format("gpt") writes
an empty GPT with sfdisk (erase "zero" zeroes the file first), and
CreatePartitionAndFormat adds the partition with sfdisk and makes a FAT32
filesystem in it with mkfs.fat --offset. Mount hands out a plain folder (the
kernel here may have no vfat), and Unmount copies that folder into the
partition with mcopy -s, then removes it.

The tests steer it through org.korvela.FakeUDisks at /org/korvela/FakeUDisks:
  AddDrive(s name, a{sv} drive, a{sv} block) -> (o drive, o block)
      drive: Drive properties (Vendor, Model, Size, Removable, ...).
      block: Block properties of the whole disk (Device as a string,
      DeviceNumber, HintSystem, ...) and "Target" (s): what OpenDevice opens.
  AddPartition(o drive, s name, a{sv} block, as mount_points) -> o
      A partition of the drive with a filesystem mounted at mount_points
      (none: a filesystem that is not mounted).
  RemoveObject(o path)          a drive goes with all its block objects
  SetProperty(o path, s interface, s name, v value)
  FailNext(s method, s error_name, s message, i count)
      The next `count` calls of `method` fail with that D-Bus error.
  HoldNext(s method)            the next call is answered only on Release
  Release(s method)
  SetPowerOffRemoves(b)         whether PowerOff takes the drive away (yes)
  RemountAfterUnmount(o block)  the next Unmount of block is followed at once
                                by the filesystem mounted again (an automounter)
  Calls() -> a(ssa{sv})         (method, object path, details) in order:
      OpenDevice: mode, flags, options; PowerOff: target_open (whether the
      caller still held the target open); the others: their options.
  ClearCalls()
It prints "ready" on its standard output once it owns its name, and ends
when the bus goes.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.UDisks2"
ROOT = "/org/freedesktop/UDisks2"
CONTROL_PATH = "/org/korvela/FakeUDisks"
DRIVE = "org.freedesktop.UDisks2.Drive"
BLOCK = "org.freedesktop.UDisks2.Block"
PARTITION = "org.freedesktop.UDisks2.Partition"
FILESYSTEM = "org.freedesktop.UDisks2.Filesystem"
PARTITION_TABLE = "org.freedesktop.UDisks2.PartitionTable"
MIB = 1024 * 1024
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

XML = """
<node>
  <interface name='org.freedesktop.DBus.ObjectManager'>
    <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>
    <signal name='InterfacesAdded'><arg type='o'/><arg type='a{sa{sv}}'/></signal>
    <signal name='InterfacesRemoved'><arg type='o'/><arg type='as'/></signal>
  </interface>
  <interface name='org.freedesktop.UDisks2.Drive'>
    <method name='Eject'><arg type='a{sv}' direction='in'/></method>
    <method name='PowerOff'><arg type='a{sv}' direction='in'/></method>
    <property name='Vendor' type='s' access='read'/>
    <property name='Model' type='s' access='read'/>
    <property name='Serial' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Size' type='t' access='read'/>
    <property name='Removable' type='b' access='read'/>
    <property name='MediaRemovable' type='b' access='read'/>
    <property name='MediaAvailable' type='b' access='read'/>
    <property name='Optical' type='b' access='read'/>
    <property name='ConnectionBus' type='s' access='read'/>
    <property name='CanPowerOff' type='b' access='read'/>
    <property name='Ejectable' type='b' access='read'/>
  </interface>
  <interface name='org.freedesktop.UDisks2.Block'>
    <method name='OpenDevice'>
      <arg name='mode' type='s' direction='in'/><arg name='options' type='a{sv}' direction='in'/>
      <arg name='fd' type='h' direction='out'/>
    </method>
    <method name='Rescan'><arg type='a{sv}' direction='in'/></method>
    <method name='Format'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>
    <property name='Device' type='ay' access='read'/>
    <property name='PreferredDevice' type='ay' access='read'/>
    <property name='DeviceNumber' type='t' access='read'/>
    <property name='Drive' type='o' access='read'/>
    <property name='Size' type='t' access='read'/>
    <property name='ReadOnly' type='b' access='read'/>
    <property name='HintSystem' type='b' access='read'/>
    <property name='HintIgnore' type='b' access='read'/>
    <property name='IdType' type='s' access='read'/>
    <property name='IdLabel' type='s' access='read'/>
    <property name='CryptoBackingDevice' type='o' access='read'/>
  </interface>
  <interface name='org.freedesktop.UDisks2.PartitionTable'>
    <method name='CreatePartitionAndFormat'>
      <arg name='offset' type='t' direction='in'/><arg name='size' type='t' direction='in'/>
      <arg name='type' type='s' direction='in'/><arg name='name' type='s' direction='in'/>
      <arg name='options' type='a{sv}' direction='in'/><arg name='format_type' type='s' direction='in'/>
      <arg name='format_options' type='a{sv}' direction='in'/>
      <arg name='created_partition' type='o' direction='out'/>
    </method>
    <property name='Type' type='s' access='read'/>
    <property name='Partitions' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.UDisks2.Partition'>
    <property name='Number' type='u' access='read'/>
    <property name='Table' type='o' access='read'/>
    <property name='Offset' type='t' access='read'/>
    <property name='Size' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.UDisks2.Filesystem'>
    <method name='Mount'><arg type='a{sv}' direction='in'/><arg type='s' direction='out'/></method>
    <method name='Unmount'><arg type='a{sv}' direction='in'/></method>
    <property name='MountPoints' type='aay' access='read'/>
    <property name='Size' type='t' access='read'/>
  </interface>
  <interface name='org.korvela.FakeUDisks'>
    <method name='AddDrive'>
      <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='a{sv}' direction='in'/>
      <arg type='o' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='AddPartition'>
      <arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
      <arg type='as' direction='in'/><arg type='o' direction='out'/>
    </method>
    <method name='RemoveObject'><arg type='o' direction='in'/></method>
    <method name='SetProperty'>
      <arg type='o' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='v' direction='in'/>
    </method>
    <method name='FailNext'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='i' direction='in'/>
    </method>
    <method name='HoldNext'><arg type='s' direction='in'/></method>
    <method name='Release'><arg type='s' direction='in'/></method>
    <method name='SetPowerOffRemoves'><arg type='b' direction='in'/></method>
    <method name='RemountAfterUnmount'><arg type='o' direction='in'/></method>
    <method name='Calls'><arg type='a(ssa{sv})' direction='out'/></method>
    <method name='ClearCalls'/>
  </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
INFO = {interface.name: interface for interface in NODE.interfaces}


def bytestring(text):
    return GLib.Variant("ay", text.encode() + b"\0")


def drive_defaults():
    return {
        "Vendor": GLib.Variant("s", ""), "Model": GLib.Variant("s", ""), "Serial": GLib.Variant("s", ""),
        "Id": GLib.Variant("s", ""), "Size": GLib.Variant("t", 0), "Removable": GLib.Variant("b", True),
        "MediaRemovable": GLib.Variant("b", False), "MediaAvailable": GLib.Variant("b", True),
        "Optical": GLib.Variant("b", False), "ConnectionBus": GLib.Variant("s", "usb"),
        "CanPowerOff": GLib.Variant("b", True), "Ejectable": GLib.Variant("b", True),
    }


def block_defaults(drive, size):
    return {
        "Device": bytestring(""), "PreferredDevice": bytestring(""), "DeviceNumber": GLib.Variant("t", 0),
        "Drive": GLib.Variant("o", drive), "Size": GLib.Variant("t", size), "ReadOnly": GLib.Variant("b", False),
        "HintSystem": GLib.Variant("b", False), "HintIgnore": GLib.Variant("b", False),
        "IdType": GLib.Variant("s", ""), "IdLabel": GLib.Variant("s", ""),
        "CryptoBackingDevice": GLib.Variant("o", "/"),
    }


def merge_block(props, given):
    """Block properties from the test: Device may come as a string."""
    target = None
    for key, value in given.items():
        if key == "Target":
            target = value.unpack()
        elif key in ("Device", "PreferredDevice") and value.get_type_string() == "s":
            props[key] = bytestring(value.unpack())
            if key == "Device":
                props["PreferredDevice"] = bytestring(value.unpack())
        else:
            props[key] = value
    return target


class Fake:
    def __init__(self, connection, loop):
        self.connection = connection
        self.loop = loop
        self.objects = {}  # path -> {interface: {name: GLib.Variant}}
        self.registrations = {}  # path -> [registration ids]
        self.targets = {}  # block path -> file the OpenDevice opens
        self.failures = {}  # method -> [(error name, message, count)]
        self.held_methods = set()
        self.held_calls = {}  # method -> [callable]
        self.calls = []
        self.power_off_removes = True
        self.remount = set()
        self.images = {}  # partition block path -> (backing file, byte offset)
        self.mount_root = tempfile.mkdtemp(prefix="fake-udisks-mounts-")
        connection.register_object(ROOT, INFO[OBJECT_MANAGER], self.on_call, None, None)
        connection.register_object(CONTROL_PATH, INFO["org.korvela.FakeUDisks"], self.on_call, None, None)

    # The objects.

    def add_object(self, path, interfaces):
        self.objects[path] = interfaces
        self.registrations[path] = [
            self.connection.register_object(path, INFO[name], self.on_call, self.on_get, None) for name in interfaces
        ]
        self.emit(ROOT, OBJECT_MANAGER, "InterfacesAdded",
                  GLib.Variant("(oa{sa{sv}})", (path, self.unpacked(path))))

    def remove_object(self, path):
        if path not in self.objects:
            return False
        if DRIVE in self.objects[path]:
            for other in list(self.objects):
                block = self.objects.get(other, {}).get(BLOCK)
                if block is not None and block["Drive"].unpack() == path:
                    self.remove_object(other)
        interfaces = list(self.objects.pop(path))
        for registration in self.registrations.pop(path):
            self.connection.unregister_object(registration)
        self.targets.pop(path, None)
        self.emit(ROOT, OBJECT_MANAGER, "InterfacesRemoved", GLib.Variant("(oas)", (path, interfaces)))
        return True

    def unpacked(self, path):
        return {name: dict(props) for name, props in self.objects[path].items()}

    def set_property(self, path, interface, name, value):
        self.objects[path][interface][name] = value
        self.emit(path, PROPERTIES, "PropertiesChanged",
                  GLib.Variant("(sa{sv}as)", (interface, {name: value}, [])))

    def emit(self, path, interface, member, parameters):
        self.connection.emit_signal(None, path, interface, member, parameters)

    def on_get(self, connection, sender, path, interface, name):
        return self.objects[path][interface][name]

    # The calls.

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        try:
            if interface == "org.korvela.FakeUDisks":
                return self.control(method, parameters, invocation)
            if interface == OBJECT_MANAGER:
                objects = {path: self.unpacked(path) for path in self.objects}
                return invocation.return_value(GLib.Variant("(a{oa{sa{sv}}})", (objects,)))
            if method in self.held_methods:
                self.held_methods.discard(method)
                self.held_calls.setdefault(method, []).append(
                    lambda: self.answer(sender, path, method, parameters, invocation))
                return None
            return self.answer(sender, path, method, parameters, invocation)
        except Exception as error:  # the test sees what went wrong
            invocation.return_dbus_error("org.korvela.FakeUDisks.Error", repr(error))
            return None

    def answer(self, sender, path, method, parameters, invocation):
        if path not in self.objects:
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownObject", f"No object {path}")
        details = {}
        if method == "OpenDevice":
            mode, options = parameters.unpack()
            details = {"mode": GLib.Variant("s", mode), "flags": GLib.Variant("i", options.get("flags", 0)),
                       "options": parameters.get_child_value(1)}
        elif method == "PowerOff":
            details = {"target_open": GLib.Variant("b", self.caller_holds_drive(sender, path)),
                       "options": parameters.get_child_value(0)}
        else:
            details = {"options": parameters.get_child_value(0)}
        self.calls.append((method, path, details))
        failures = self.failures.get(method)
        if failures:
            name, message, count = failures[0]
            if count <= 1:
                failures.pop(0)
            else:
                failures[0] = (name, message, count - 1)
            return invocation.return_dbus_error(name, message)
        if method == "OpenDevice":
            return self.open_device(path, parameters, invocation)
        if method == "Format":
            return self.format(path, parameters, invocation)
        if method == "CreatePartitionAndFormat":
            return self.create_partition(path, parameters, invocation)
        if method == "Mount":
            return self.mount(path, invocation)
        if method == "Unmount":
            original = self.objects[path][FILESYSTEM]["MountPoints"]
            if not original.unpack():
                return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.NotMounted",
                                                    "Object is not mounted")
            if path in self.images:
                error = self.copy_into_partition(path, bytes(original.unpack()[0]).rstrip(b"\0").decode())
                if error:
                    return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed", error)
            self.set_property(path, FILESYSTEM, "MountPoints", GLib.Variant("aay", []))
            invocation.return_value(None)
            if path in self.remount:
                self.remount.discard(path)
                self.set_property(path, FILESYSTEM, "MountPoints", original)
            return None
        if method == "PowerOff":
            if details["target_open"].unpack():
                return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                    "Error powering off: the device is in use")
            invocation.return_value(None)
            if self.power_off_removes:
                self.remove_object(path)
            return None
        return invocation.return_value(None)  # Rescan, Eject

    def open_device(self, path, parameters, invocation):
        mode, options = parameters.unpack()
        flags = options.get("flags", 0)
        if flags & os.O_ACCMODE:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                "Error opening device: the flags include an access mode")
        access = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}.get(mode)
        if access is None:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed", f"Unknown mode {mode}")
        target = self.targets.get(path)
        if not target:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed", "No target to open")
        try:
            fd = os.open(target, access | flags)
        except OSError as error:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                f"Error opening device {target}: {error.strerror}")
        fds = Gio.UnixFDList.new_from_array([fd])  # the list owns the descriptor now
        return invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

    # Making a stick in a file, with the tools udisksd runs.

    def backing_file(self, block):
        target = self.targets.get(block)
        if not target or not os.path.isfile(target):
            return None
        return target

    def partitions_of(self, drive):
        return [path for path, interfaces in self.objects.items()
                if PARTITION in interfaces and interfaces[BLOCK]["Drive"].unpack() == drive]

    def format(self, path, parameters, invocation):
        kind, options = parameters.unpack()
        target = self.backing_file(path)
        if target is None:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.NotSupported",
                                                "Formatting needs a drive backed by a file")
        if kind != "gpt":
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.NotSupported",
                                                f"Formatting as {kind} is not supported here")
        drive = self.objects[path][BLOCK]["Drive"].unpack()
        for partition in self.partitions_of(drive):
            self.images.pop(partition, None)
            self.remove_object(partition)
        size = os.path.getsize(target)
        if options.get("erase") == "zero":
            with open(target, "r+b") as stick:  # sparse zeroes, as a fresh drive reads
                stick.truncate(0)
                stick.truncate(size)
        result = subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", target],
                                input="label: gpt\n", text=True, capture_output=True)
        if result.returncode != 0:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                "Error formatting: " + result.stderr.strip())
        table = {"Type": GLib.Variant("s", "gpt"), "Partitions": GLib.Variant("ao", [])}
        if PARTITION_TABLE in self.objects[path]:
            self.set_property(path, PARTITION_TABLE, "Partitions", GLib.Variant("ao", []))
        else:  # udisksd adds the interface to the block object it has
            self.objects[path][PARTITION_TABLE] = table
            self.registrations[path].append(
                self.connection.register_object(path, INFO[PARTITION_TABLE], self.on_call, self.on_get, None))
            self.emit(ROOT, OBJECT_MANAGER, "InterfacesAdded",
                      GLib.Variant("(oa{sa{sv}})", (path, {PARTITION_TABLE: dict(table)})))
        return invocation.return_value(None)

    def create_partition(self, path, parameters, invocation):
        offset, size, part_type, name, _, format_type, format_options = parameters.unpack()
        target = self.backing_file(path)
        if target is None or PARTITION_TABLE not in self.objects[path]:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                "No partition table to add to")
        if format_type != "vfat":
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.NotSupported",
                                                f"Making {format_type} is not supported here")
        whole = os.path.getsize(target)
        start = max(MIB, (offset + MIB - 1) // MIB * MIB)  # udisksd aligns to 1 MiB
        end = whole - MIB if size == 0 else start + size  # the backup GPT keeps the last sectors
        end = min(end, whole - MIB) // 512 * 512
        if end <= start:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed", "No room for the partition")
        line = f"start={start // 512}, size={(end - start) // 512}, type={part_type}"
        if name:
            line += f', name="{name}"'
        result = subprocess.run(["sfdisk", "--quiet", "--append", "--no-reread", "--no-tell-kernel", target],
                                input=line + "\n", text=True, capture_output=True)
        if result.returncode != 0:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                "Error creating partition: " + result.stderr.strip())
        label = format_options.get("label", "")
        command = ["mkfs.fat", "-F", "32", f"--offset={start // 512}", target, str((end - start) // 1024)]
        if label:
            command[1:1] = ["-n", label]
        result = subprocess.run(command, text=True, capture_output=True)
        if result.returncode != 0:
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.Failed",
                                                "Error creating filesystem: " + (result.stderr or result.stdout).strip())
        drive = self.objects[path][BLOCK]["Drive"].unpack()
        number = len(self.partitions_of(drive)) + 1
        block = f"{path}{number}"
        block_props = block_defaults(drive, end - start)
        block_props["IdType"] = GLib.Variant("s", "vfat")
        block_props["IdLabel"] = GLib.Variant("s", label)
        self.add_object(block, {
            BLOCK: block_props,
            PARTITION: {"Number": GLib.Variant("u", number), "Table": GLib.Variant("o", path),
                        "Offset": GLib.Variant("t", start), "Size": GLib.Variant("t", end - start)},
            FILESYSTEM: {"MountPoints": GLib.Variant("aay", []), "Size": GLib.Variant("t", end - start)},
        })
        self.images[block] = (target, start)
        partitions = self.objects[path][PARTITION_TABLE]["Partitions"].unpack() + [block]
        self.set_property(path, PARTITION_TABLE, "Partitions", GLib.Variant("ao", partitions))
        return invocation.return_value(GLib.Variant("(o)", (block,)))

    def mount(self, path, invocation):
        if self.objects[path][FILESYSTEM]["MountPoints"].unpack():
            return invocation.return_dbus_error("org.freedesktop.UDisks2.Error.AlreadyMounted",
                                                "Device is already mounted")
        folder = tempfile.mkdtemp(dir=self.mount_root)
        if path in self.images:  # what the partition holds already is there to read
            target, offset = self.images[path]
            subprocess.run(["mcopy", "-s", "-n", "-i", f"{target}@@{offset}", "::*", folder + "/"],
                           capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        self.set_property(path, FILESYSTEM, "MountPoints", GLib.Variant("aay", [folder.encode() + b"\0"]))
        return invocation.return_value(GLib.Variant("(s)", (folder,)))

    def copy_into_partition(self, path, folder):
        """The folder's files written into the partition; an error text or None."""
        target, offset = self.images[path]
        image = f"{target}@@{offset}"
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
        entries = sorted(os.listdir(folder))
        if entries:
            result = subprocess.run(["mcopy", "-s", "-o", "-Q", "-i", image]
                                    + [os.path.join(folder, entry) for entry in entries] + ["::/"],
                                    capture_output=True, text=True, env=env)
            if result.returncode != 0:
                return "Error unmounting: " + (result.stderr or result.stdout).strip()
        if folder.startswith(self.mount_root + os.sep):
            shutil.rmtree(folder, ignore_errors=True)
        return None

    def caller_holds_drive(self, sender, drive):
        """Whether the caller still has one of the drive's targets open."""
        targets = {os.path.realpath(target) for block, target in self.targets.items()
                   if self.objects.get(block, {}).get(BLOCK, {}).get("Drive", GLib.Variant("o", "/")).unpack()
                   == drive}
        reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
                                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        fd_folder = f"/proc/{reply.unpack()[0]}/fd"
        for name in os.listdir(fd_folder):
            try:
                if os.path.realpath(os.readlink(os.path.join(fd_folder, name))) in targets:
                    return True
            except OSError:
                pass
        return False

    def control(self, method, parameters, invocation):
        args = parameters.unpack()
        if method == "AddDrive":
            name, drive_given, block_given = args
            drive = f"{ROOT}/drives/{name}"
            block = f"{ROOT}/block_devices/{name}"
            drive_props = drive_defaults()
            drive_props.update({key: parameters.get_child_value(1).lookup_value(key, None) for key in drive_given})
            block_props = block_defaults(drive, drive_props["Size"].unpack())
            target = merge_block(block_props, {key: parameters.get_child_value(2).lookup_value(key, None)
                                               for key in block_given})
            self.add_object(drive, {DRIVE: drive_props})
            self.add_object(block, {BLOCK: block_props})
            if target:
                self.targets[block] = target
            return invocation.return_value(GLib.Variant("(oo)", (drive, block)))
        if method == "AddPartition":
            drive, name, block_given, mount_points = args
            whole = drive.replace("/drives/", "/block_devices/")
            block = f"{ROOT}/block_devices/{name}"
            block_props = block_defaults(drive, 0)
            merge_block(block_props, {key: parameters.get_child_value(2).lookup_value(key, None)
                                      for key in block_given})
            points = [point.encode() + b"\0" for point in mount_points]
            self.add_object(block, {
                BLOCK: block_props,
                PARTITION: {"Number": GLib.Variant("u", 1), "Table": GLib.Variant("o", whole),
                            "Offset": GLib.Variant("t", 1048576), "Size": block_props["Size"]},
                FILESYSTEM: {"MountPoints": GLib.Variant("aay", points), "Size": block_props["Size"]},
            })
            return invocation.return_value(GLib.Variant("(o)", (block,)))
        if method == "RemoveObject":
            self.remove_object(args[0])
            return invocation.return_value(None)
        if method == "SetProperty":
            path, interface, name, _ = args
            self.set_property(path, interface, name, parameters.get_child_value(3).get_variant())
            return invocation.return_value(None)
        if method == "FailNext":
            method_name, error_name, message, count = args
            self.failures.setdefault(method_name, []).append((error_name, message, count))
            return invocation.return_value(None)
        if method == "HoldNext":
            self.held_methods.add(args[0])
            return invocation.return_value(None)
        if method == "Release":
            for answer in self.held_calls.pop(args[0], []):
                answer()
            return invocation.return_value(None)
        if method == "SetPowerOffRemoves":
            self.power_off_removes = args[0]
            return invocation.return_value(None)
        if method == "RemountAfterUnmount":
            self.remount.add(args[0])
            return invocation.return_value(None)
        if method == "Calls":
            return invocation.return_value(GLib.Variant("(a(ssa{sv}))", (self.calls,)))
        if method == "ClearCalls":
            self.calls = []
            return invocation.return_value(None)
        return invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the bus to serve on")
    options = parser.parse_args()
    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        options.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    connection.set_exit_on_close(False)
    connection.connect("closed", lambda *_: loop.quit())
    fake = Fake(connection, loop)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        print("could not own " + NAME, file=sys.stderr)
        return 1
    print("ready", flush=True)
    loop.run()
    shutil.rmtree(fake.mount_root, ignore_errors=True)
    del fake
    return 0


if __name__ == "__main__":
    sys.exit(main())
