corvalent_app(brimwell DEPS corvalent_elfkit)
